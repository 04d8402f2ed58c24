/*
 * Checks the key-dependent parts of the search index against independent or fixed expectations:
 * subkey derivation against OpenSSL's own HKDF, number-to-token text against known strings, and
 * records by a round trip and damaged input. The later tests build indexes from fixed test keys
 * and compare their ids, word tokens and digests: equal keys must agree, different keys must not.
 * Those indexes get no folder and are never opened, so these values have to come from the key and
 * the arguments alone.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>

#include "fixture.h"
#include "search/crypto.h"

namespace kivo::search {
namespace {

using testing::test_key;

// The subkeys must be plain RFC 5869 HKDF so other builds derive the same ones.
TEST(SearchCrypto, SubkeyIsStandardHkdf) {
    const Key32 ikm = test_key(7);
    for (const char* info : {"content.v1", "token.v1", "id.v1"}) {
        EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
        char digest[] = "SHA256";
        // Exactly 16 characters; the explicit length passed below leaves out the terminating NUL,
        // which would otherwise change the derived key.
        char salt[] = "chat.kivo.search";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, 16),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info), std::strlen(info)),
            OSSL_PARAM_construct_end()};
        // HKDF produces as many bytes as requested, so the size of this array sets the output
        // length.
        Key32 expected{};
        ASSERT_EQ(EVP_KDF_derive(ctx, expected.data(), expected.size(), params), 1);
        EVP_KDF_CTX_free(ctx);
        EVP_KDF_free(kdf);
        EXPECT_EQ(derive_index_subkey(ikm, info), expected) << info;
    }
}

TEST(SearchCrypto, TokenDigits) {
    struct Case {
        std::uint64_t n;
        std::string token;
    };
    // Base 36 after the "t": 35 is the last single digit, 36 carries to "10", and the largest
    // value needs 13 digits.
    const std::vector<Case> cases = {{0, "t0"}, {36, "t10"}, {35, "tz"}, {UINT64_MAX, "t3w5e11264sgsf"}};
    for (const auto& c : cases) EXPECT_EQ(token_text(c.n), c.token);
}

// Sealing itself is tested in core; these are the index's own texts and record shape.
TEST(SearchCrypto, RecordsAndTheirFailureTexts) {
    const Key32 key = test_key(3);
    const std::string text = "секрет";
    const auto record = *encrypt_record(key, as_bytes(text));
    // Six Cyrillic letters take 12 bytes in UTF-8, so the record is 40 bytes.
    EXPECT_EQ(record.size(), text.size() + 28);
    auto plain = decrypt_record(key, record);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), text);

    // Damage a copy, since the intact record is needed below for the wrong-key case.
    auto broken = record;
    broken.back() ^= 0x01;
    EXPECT_EQ(decrypt_record(key, broken).error().display(), "расшифровка");
    EXPECT_EQ(decrypt_record(test_key(4), record).error().display(), "расшифровка");
    EXPECT_EQ(decrypt_record(key, {}).error().display(), "короткая запись");
    EXPECT_EQ(decrypt_record(key, std::vector<std::uint8_t>(11)).error().display(), "короткая запись");
    // Twenty bytes pass the length check though even an empty text seals to more, so the failure
    // comes from decryption.
    EXPECT_EQ(decrypt_record(key, std::vector<std::uint8_t>(20)).error().display(), "расшифровка");
}

TEST(SearchCrypto, IdsAndTokensAreKeyed) {
    SearchIndex one(std::nullopt, test_key(1));
    SearchIndex same(std::nullopt, test_key(1));
    SearchIndex other(std::nullopt, test_key(2));
    EXPECT_EQ(one.index_id("$event:x"), same.index_id("$event:x"));
    EXPECT_NE(one.index_id("$event:x"), other.index_id("$event:x"));
    EXPECT_NE(one.index_id("$event:x"), one.index_id("$event:y"));
    EXPECT_EQ(one.word_token("привет"), same.word_token("привет"));
    EXPECT_NE(one.word_token("привет"), other.word_token("привет"));
    const std::string token = one.word_token("привет");
    // The upper bound is "t" plus the 13 digits of the largest 64-bit value.
    EXPECT_TRUE(token.size() >= 2 && token.size() <= 14 && token[0] == 't');
    EXPECT_TRUE(
        std::all_of(token.begin(), token.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
}

// The change digest must not be computable without the key.
TEST(SearchCrypto, DigestIsKeyed) {
    SearchIndex one(std::nullopt, test_key(1));
    SearchIndex other(std::nullopt, test_key(2));
    EXPECT_EQ(one.digest("text", "Ann", 1), one.digest("text", "Ann", 1));
    EXPECT_NE(one.digest("text", "Ann", 1), other.digest("text", "Ann", 1));
    // 1 and 33 share their low five bits, so higher bits must count too.
    EXPECT_NE(one.digest("text", "Ann", 1), one.digest("text", "Ann", 33));
    EXPECT_NE(one.digest("text", "Ann", 1), one.digest("text", "Anna", 1));
    // Text moved between the message and the sender name is a change.
    EXPECT_NE(one.digest("text A", "nn", 1), one.digest("text ", "Ann", 1));
    // Both pairs join to "textAnn", so plain concatenation would collide here.
    EXPECT_NE(one.digest("", "textAnn", 1), one.digest("textAnn", "", 1));
}

}  // namespace
}  // namespace kivo::search
