/*
 * Checks that parsed JSON is turned into Matrix canonical form, and that signing and verifying
 * work on that form. The first tests send text through parse_json and canonical_json and compare
 * the exact output bytes, because a signature covers bytes and not meaning. The signing tests take
 * the key pair from one fixed seed, so Ed25519, being deterministic, gives signatures that can be
 * compared as literals. The verification test signs one object, then alters the object, the
 * entity, the key id or the public key, one at a time, and expects a refusal.
 */
#include <gtest/gtest.h>

#include "matrix/core/base64.h"
#include "matrix/core/canonical_json.h"

namespace mx {
namespace {

TEST(CanonicalJson, PublishedMatrixExamples) {
    struct Case {
        std::string input, canonical;
    };
    const std::vector<Case> cases = {
        {"{}", "{}"},
        {R"({"one": 1, "two": "Two"})", R"({"one":1,"two":"Two"})"},
        {R"({"b": "2", "a": "1"})", R"({"a":"1","b":"2"})"},
        {R"({"b":"2","a":"1"})", R"({"a":"1","b":"2"})"},
        {R"({"auth": {"success": true, "mxid": "@john.doe:example.com", "profile": {"display_name": "John Doe",
            "three_pids": [{"medium": "email", "address": "john.doe@example.org"},
                           {"medium": "msisdn", "address": "123456789"}]}}})",
         R"({"auth":{"mxid":"@john.doe:example.com","profile":{"display_name":"John Doe","three_pids":[{"address":"john.doe@example.org","medium":"email"},{"address":"123456789","medium":"msisdn"}]},"success":true}})"},
        {R"({"a": "日本語"})", R"({"a":"日本語"})"},
        {R"({"本": 2, "日": 1})", R"({"日":1,"本":2})"},
        {R"({"a": "\u65E5"})", R"({"a":"日"})"},
        {R"({"a": null})", R"({"a":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto j = parse_json(c.input);
        ASSERT_TRUE(j);
        auto out = canonical_json(*j);
        // ASSERT ends the test here because the next line dereferences the result, which holds no
        // value on failure.
        ASSERT_TRUE(out) << out.error().display();
        EXPECT_EQ(*out, c.canonical);
    }
}

// Integers are allowed only from -(2^53 - 1) to 2^53 - 1, the range a double holds exactly, so
// 9007199254740991 passes and 9007199254740992 is refused. Floats are refused even when their
// value is whole, as with 1e3 and -0.0, while the integer -0 becomes 0.
TEST(CanonicalJson, EscapesAndNumbers) {
    struct Case {
        std::string input;
        std::optional<std::string> canonical;  // nullopt: refused
    };
    const std::vector<Case> cases = {
        {R"({"a":"\"\\\/\b\f\n\r\t"})", R"({"a":"\"\\/\b\f\n\r\t"})"},
        {R"({"a":"\u0001\u001F\u007f"})", "{\"a\":\"\\u0001\\u001f\x7f\"}"},
        {R"({"a":"\u00e9😀"})", "{\"a\":\"é😀\"}"},
        {R"([9007199254740991,-9007199254740991,0,-0])", "[9007199254740991,-9007199254740991,0,0]"},
        {R"([9007199254740992])", std::nullopt},
        {R"([-9007199254740992])", std::nullopt},
        {R"([1.5])", std::nullopt},
        {R"([1e3])", std::nullopt},
        {R"([-0.0])", std::nullopt},
        // Sorting is by code point (UTF-8 bytes), not by UTF-16 units: U+FF61 before U+1F600.
        {R"({"😀":1,"｡":2,"Z":3,"a":4})", R"({"Z":3,"a":4,"｡":2,"😀":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto j = parse_json(c.input);
        // Parsing must succeed even for the refused rows, which shows that the refusal comes from
        // canonical_json and not from the parser.
        ASSERT_TRUE(j);
        auto out = canonical_json(*j);
        if (c.canonical) {
            ASSERT_TRUE(out) << out.error().display();
            EXPECT_EQ(*out, *c.canonical);
        } else {
            ASSERT_FALSE(out);
            EXPECT_EQ(kind_of(out.error()), ErrorKind::Json);
        }
    }
}

TEST(CanonicalJson, RefusesInvalidUtf8) {
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte. The value is
    // built in memory so that the bad bytes reach canonical_json without depending on what the
    // parser accepts.
    json j = {{"a", std::string("\xC3\x28")}};
    EXPECT_FALSE(canonical_json(j));
}

// The published Matrix signing vectors use this seed with entity "domain" and key "ed25519:1".
SecretBytes vector_seed() { return SecretBytes(base64_decode("YJFID9Jid0xJaNE2Bp4XGHgkBQlFmhr3Ff5tFL+2EQ8").value()); }

TEST(SignJson, MatrixTestVectors) {
    // The dereference is unchecked, which is fine only because the literal is a valid key id.
    const auto key_id = *KeyId::parse("ed25519:1");
    const auto signer = ed25519_signer(vector_seed());
    struct Case {
        std::string input, signature;
    };
    const std::vector<Case> cases = {
        {"{}", "K8280/U9SSy9IVtjBuVeLr+HpOB4BQFWbg+UZaADMtTdGYI7Geitb76LTrr5QV/7Xg4ahLwYGYZzuHGZKM5ZAQ"},
        {R"({"one": 1, "two": "Two"})",
         "KqmLSbO39/Bzb0QIYE82zqLwsA+PDzYIpIRA2sRQ4sL53+sN6/fpNSoqE7BP7vBZhG6kYdD13EIMJpvhJI+6Bw"},
    };
    const auto pub = ed25519_public_key(vector_seed()).value();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto signed_json = sign_json(*parse_json(c.input), "domain", key_id, signer);
        ASSERT_TRUE(signed_json) << signed_json.error().display();
        // The signature is stored under entity and then key id, as unpadded base64: 64 bytes give
        // 86 characters with no "=".
        EXPECT_EQ((*signed_json)["signatures"]["domain"]["ed25519:1"], c.signature);
        // Verification gets the whole signed object, signatures included, so it has to leave them
        // out again to rebuild the bytes that were signed.
        EXPECT_TRUE(verify_json_signature(*signed_json, "domain", key_id, pub));
    }
}

TEST(SignJson, KeepsUnsignedAndOtherSignatures) {
    const auto key_id = *KeyId::parse("ed25519:1");
    // The foreign signature "abc" is not a real one. Signing has to carry it over untouched,
    // without checking it.
    const auto input = *parse_json(
        R"({"one":1,"unsigned":{"age":5},"signatures":{"other":{"ed25519:x":"abc"}},"two":"Two"})");
    auto out = sign_json(input, "domain", key_id, ed25519_signer(vector_seed()));
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["unsigned"]["age"], 5);
    EXPECT_EQ((*out)["signatures"]["other"]["ed25519:x"], "abc");
    // "unsigned" and other signatures are outside the signed bytes: same signature as without them.
    EXPECT_EQ((*out)["signatures"]["domain"]["ed25519:1"],
              "KqmLSbO39/Bzb0QIYE82zqLwsA+PDzYIpIRA2sRQ4sL53+sN6/fpNSoqE7BP7vBZhG6kYdD13EIMJpvhJI+6Bw");
}

TEST(VerifyJsonSignature, RejectsEveryTampering) {
    const auto key_id = *KeyId::parse("ed25519:1");
    const auto pub = ed25519_public_key(vector_seed()).value();
    const auto pub_b64 = base64_encode_unpadded(pub);
    auto signed_json = *sign_json(*parse_json(R"({"one":1,"two":"Two"})"), "domain", key_id,
                                  ed25519_signer(vector_seed()));
    // This baseline must pass first, otherwise the refusals below could succeed for an unrelated
    // reason. The key is passed here as base64 text and further down as raw bytes, so both forms
    // are covered.
    ASSERT_TRUE(verify_json_signature(signed_json, "domain", key_id, pub_b64));

    // Changing what is outside the signature does not matter.
    auto with_unsigned = signed_json;
    with_unsigned["unsigned"] = {{"x", 1}};
    EXPECT_TRUE(verify_json_signature(with_unsigned, "domain", key_id, pub));

    // The defaults name the real signer, so the first four rows vary only the object, and the last
    // three keep the object intact and look for a signature that is not there.
    struct Case {
        std::string name;
        json object;
        std::string entity = "domain";
        std::string key = "ed25519:1";
    };
    auto changed_value = signed_json;
    changed_value["two"] = "Three";
    auto added_member = signed_json;
    added_member["three"] = 3;
    auto bad_sig = signed_json;
    // "AAAA" is valid base64 but decodes to 3 bytes, not the 64 of an Ed25519 signature, so the
    // length has to be checked as well as the encoding.
    bad_sig["signatures"]["domain"]["ed25519:1"] = "AAAA";
    auto no_sigs = signed_json;
    no_sigs.erase("signatures");
    const std::vector<Case> cases = {
        {"changed value", changed_value},
        {"added member", added_member},
        {"malformed signature", bad_sig},
        {"no signatures", no_sigs},
        {"other entity", signed_json, "elsewhere"},
        {"other key id", signed_json, "domain", "ed25519:2"},
        {"unknown algorithm", signed_json, "domain", "curve25519:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Key ids parse for algorithms other than ed25519 too, so "curve25519:1" gets past
        // KeyId::parse and has to be turned down by the verifier.
        auto r = verify_json_signature(c.object, c.entity, *KeyId::parse(c.key), pub);
        ASSERT_FALSE(r);
        // A missing, malformed or mismatching signature gives the same error, so callers need to
        // handle only one case.
        EXPECT_EQ(crypto_error_of(r.error()), CryptoError::InvalidSignature);
    }
    auto other_key = pub;
    // Flipping one bit keeps the length at 32 bytes, so this tests a wrong key. The next check
    // tests text that cannot be a key at all.
    other_key[0] ^= 1;
    EXPECT_FALSE(verify_json_signature(signed_json, "domain", key_id, other_key));
    EXPECT_FALSE(verify_json_signature(signed_json, "domain", key_id, std::string_view("short")));
}

}  // namespace
}  // namespace mx
