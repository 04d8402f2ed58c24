// Cross-signing identities: which published keys count, our own verification state, pinned
// master keys and verification violations, and signature uploads that verify.
#include <gtest/gtest.h>

#include "matrix/core/base64.h"
#include "matrix/core/canonical_json.h"
#include "matrix/core/ids.h"
#include "matrix/crypto/identity.h"
#include "matrix/crypto/olm/account.h"
#include "matrix/crypto/olm/pk.h"

namespace {

using namespace mx::crypto;
using mx::json;

// The tests use this one id both to build our own objects and as the user handed to the parser, so
// a mismatch of users appears only where a test writes another id on purpose.
const std::string kUser = "@me:example.org";

// The returned function holds a reference to k, not a copy, so k has to outlive it. signed_by uses
// it within a single call.
mx::JsonSigner signer_of(const mx::olm::PkSigning& k) {
    return [&k](std::string_view canonical) { return k.sign(canonical); };
}

// A cross-signing key is named by its own public key, so the keys map has one entry of the form
// ed25519:KEY with KEY as its value. usage becomes an array of one string.
json key_object(const std::string& user, const mx::olm::PkSigning& k, const char* usage) {
    return json{{"user_id", user}, {"usage", {usage}}, {"keys", {{"ed25519:" + k.public_key(), k.public_key()}}}};
}

// Takes the object by value and returns the signed copy, so one unsigned object can be signed by
// different keys to build variants, as the device tests do.
json signed_by(json object, const std::string& user, const mx::olm::PkSigning& k) {
    return *mx::sign_json(std::move(object), user, *mx::KeyId::make("ed25519", k.public_key()), signer_of(k));
}

// Uses the same string as key id and as public key. That fits cross-signing keys only: a device
// key is named by its device, as in ed25519:DEV, and would not be found this way.
bool has_signature(const json& object, const std::string& user, const std::string& key) {
    return mx::verify_json_signature(object, user, *mx::KeyId::make("ed25519", key), std::string_view(key)).has_value();
}

// Three fresh random key pairs for each instance, so two Keys objects are two unrelated
// identities. The master object carries no signature, while the other two are signed by the master
// under kUser.
struct Keys {
    mx::olm::PkSigning master = *mx::olm::PkSigning::generate();
    mx::olm::PkSigning self_signing = *mx::olm::PkSigning::generate();
    mx::olm::PkSigning user_signing = *mx::olm::PkSigning::generate();
    json master_obj() const { return key_object(kUser, master, "master"); }
    json ssk_obj() const { return signed_by(key_object(kUser, self_signing, "self_signing"), kUser, master); }
    json usk_obj() const { return signed_by(key_object(kUser, user_signing, "user_signing"), kUser, master); }
};

TEST(Identity, ParsingKeepsOnlyProperlySignedKeys) {
    Keys k;
    mx::olm::PkSigning stranger = *mx::olm::PkSigning::generate();
    json master = k.master_obj();
    json ssk = k.ssk_obj();
    json usk = k.usk_obj();
    // Key and usage are right here and only the signer is wrong. The next object is the reverse:
    // signed by the master, but with the wrong usage.
    json ssk_by_stranger = signed_by(key_object(kUser, k.self_signing, "self_signing"), kUser, stranger);
    json ssk_wrong_usage = signed_by(key_object(kUser, k.self_signing, "user_signing"), kUser, k.master);
    json master_two_keys = master;
    // Changes a copy, so master keeps its single key for the rows that need a good one.
    master_two_keys["keys"]["ed25519:" + stranger.public_key()] = stranger.public_key();
    json master_other_user = key_object("@you:example.org", k.master, "master");
    json master_wrong_usage = key_object(kUser, k.master, "self_signing");

    // A null pointer stands for a key that was not published. ok tells whether an identity comes
    // back at all and has_ssk whether its self-signing key was kept: a bad self-signing key costs
    // only itself, a bad master costs the whole identity.
    struct Case {
        const char* what;
        const json* master;
        const json* ssk;
        bool ok;
        bool has_ssk;
    } cases[] = {
        {"all good", &master, &ssk, true, true},
        {"self-signing by a stranger", &master, &ssk_by_stranger, true, false},
        {"self-signing with the wrong usage", &master, &ssk_wrong_usage, true, false},
        {"master with two keys", &master_two_keys, &ssk, false, false},
        {"master of another user", &master_other_user, &ssk, false, false},
        {"master with the wrong usage", &master_wrong_usage, &ssk, false, false},
        {"no master", nullptr, &ssk, false, false},
    };
    for (const auto& c : cases) {
        // The user-signing key is good in every row, so the check on it below shows that dropping
        // the self-signing key does not take it along.
        auto id = parse_user_identity(kUser, c.master, c.ssk, &usk);
        ASSERT_EQ(id.has_value(), c.ok) << c.what;
        if (!id) continue;
        EXPECT_EQ(id->self_signing.has_value(), c.has_ssk) << c.what;
        EXPECT_TRUE(id->user_signing) << c.what;
        EXPECT_EQ(id->master.public_key, k.master.public_key());
    }
    // A JSON number where an object belongs has to end as an empty result, not as an exception
    // from the JSON library.
    json wrong_type = 7;
    EXPECT_FALSE(parse_user_identity(kUser, &wrong_type, nullptr, nullptr));
}

TEST(Identity, OwnVerificationState) {
    Keys k;
    json master = k.master_obj(), ssk = k.ssk_obj();
    auto parsed = parse_user_identity(kUser, &master, &ssk, nullptr);
    ASSERT_TRUE(parsed);
    std::optional<UserIdentity> id = *parsed;
    auto acc = mx::olm::OlmAccount::create();
    json device = {{"user_id", kUser}, {"device_id", "DEV"}, {"keys", {{"ed25519:DEV", acc->identity_keys().ed25519}}}};
    // The self-signing key's signature is the one that counts for a device. by_master is signed
    // just as correctly, but by the key above it in the chain.
    json cross_signed = signed_by(device, kUser, k.self_signing);
    json by_master = signed_by(device, kUser, k.master);
    std::optional<UserIdentity> none;

    // The second call is the one with everything in place and each other line changes one argument
    // of it. A false first flag gives Unknown even though the rest is good, while every other gap
    // gives Unverified.
    EXPECT_EQ(own_verification_state(false, id, true, &cross_signed), OwnVerificationState::Unknown);
    EXPECT_EQ(own_verification_state(true, id, true, &cross_signed), OwnVerificationState::Verified);
    EXPECT_EQ(own_verification_state(true, id, false, &cross_signed), OwnVerificationState::Unverified);
    EXPECT_EQ(own_verification_state(true, id, true, &device), OwnVerificationState::Unverified);
    EXPECT_EQ(own_verification_state(true, id, true, &by_master), OwnVerificationState::Unverified);
    EXPECT_EQ(own_verification_state(true, none, true, &cross_signed), OwnVerificationState::Unverified);
    EXPECT_EQ(own_verification_state(true, id, true, nullptr), OwnVerificationState::Unverified);
}

TEST(Identity, TrustPinsAndViolations) {
    IdentityTrust t;
    // The first key seen for a user becomes the pin, which by itself verifies nobody.
    t.observe("@a:x", "K1", false);
    EXPECT_FALSE(t.is_verified("@a:x"));
    t.observe("@a:x", "K2", false);  // unverified: re-pinned quietly
    EXPECT_EQ(t.find("@a:x")->pinned_master, "K2");
    EXPECT_FALSE(t.has_violation("@a:x"));

    t.mark_verified("@a:x", "K2");
    EXPECT_TRUE(t.is_verified("@a:x"));
    t.observe("@a:x", "K3", false);  // verified user's key changed
    EXPECT_TRUE(t.has_violation("@a:x"));
    EXPECT_FALSE(t.is_verified("@a:x"));
    // The pin stays on the key that was verified. Moving it to K3 would lose the record of what
    // the user was verified with.
    EXPECT_EQ(t.find("@a:x")->pinned_master, "K2");

    // Survives a restart.
    IdentityTrust loaded = IdentityTrust::from_json(t.to_json());
    // The loaded object knows only what to_json wrote, so the violation has to be part of the
    // stored form or a restart would silently clear the warning.
    EXPECT_TRUE(loaded.has_violation("@a:x"));

    t.withdraw_verification("@a:x");
    EXPECT_FALSE(t.has_violation("@a:x"));
    EXPECT_FALSE(t.is_verified("@a:x"));
    // With the verification withdrawn the user counts as unverified again, so K3 is pinned in the
    // same quiet way as K2 was after K1.
    t.observe("@a:x", "K3", false);
    EXPECT_EQ(t.find("@a:x")->pinned_master, "K3");

    t.observe("@b:x", "B1", true);  // signed by our user-signing key
    EXPECT_TRUE(t.is_verified("@b:x"));
    // A changed key that also carries our signature keeps the user verified, unlike K3 above,
    // which came without one.
    t.observe("@b:x", "B2", true);
    EXPECT_TRUE(t.is_verified("@b:x"));

    // One entry is a number and one has a number as its master, and both are dropped without
    // losing the good entry beside them. The last one has no verified field, which must read as
    // not verified.
    IdentityTrust junk = IdentityTrust::from_json(
        json{{"@c:x", 5}, {"@d:x", {{"master", 1}}}, {"@e:x", {{"master", "E"}}}});
    EXPECT_FALSE(junk.find("@c:x"));
    EXPECT_FALSE(junk.find("@d:x"));
    ASSERT_TRUE(junk.find("@e:x"));
    EXPECT_FALSE(junk.is_verified("@e:x"));
}

TEST(Identity, SignatureUploadsVerify) {
    Keys k;
    json master = k.master_obj(), ssk = k.ssk_obj(), usk = k.usk_obj();
    auto own = parse_user_identity(kUser, &master, &ssk, &usk);
    ASSERT_TRUE(own);
    auto acc = mx::olm::OlmAccount::create();
    // The old signature and the unsigned block are here to be removed: the checks below expect
    // neither of them in the upload.
    json device = {{"user_id", kUser},
                   {"device_id", "DEV"},
                   {"keys", {{"ed25519:DEV", acc->identity_keys().ed25519}}},
                   {"signatures", {{kUser, {{"ed25519:DEV", "old"}}}}},
                   {"unsigned", {{"device_display_name", "x"}}}};

    auto body = sign_device_upload(kUser, device, k.self_signing.seed(), k.self_signing.public_key());
    ASSERT_TRUE(body);
    const json& signed_device = (*body)[kUser]["DEV"];
    EXPECT_TRUE(has_signature(signed_device, kUser, k.self_signing.public_key()));
    EXPECT_FALSE(signed_device.contains("unsigned"));
    // One signature in all, and the check above found it to be the self-signing key's, so the old
    // one under ed25519:DEV is gone.
    EXPECT_EQ(signed_device["signatures"][kUser].size(), 1u);
    EXPECT_TRUE(own->signs_device(signed_device));

    Keys theirs;
    json their_master = key_object("@you:example.org", theirs.master, "master");
    // An identity with nothing but a master key is enough, since the master is the only key of
    // another user that we sign.
    auto them = parse_user_identity("@you:example.org", &their_master, nullptr, nullptr);
    ASSERT_TRUE(them);
    auto master_body = sign_master_upload(kUser, *them, k.user_signing.seed(), k.user_signing.public_key());
    ASSERT_TRUE(master_body);
    // A master key sits in the upload under its public key, where a device would have its device
    // id. The signature in it is filed under our user id, not theirs.
    EXPECT_TRUE(has_signature((*master_body)["@you:example.org"][theirs.master.public_key()], kUser,
                              k.user_signing.public_key()));

    EXPECT_TRUE(seed_matches(k.master.seed(), k.master.public_key()));
    EXPECT_FALSE(seed_matches(k.master.seed(), k.self_signing.public_key()));
    EXPECT_FALSE(seed_matches(mx::SecretBytes(5), k.master.public_key()));
    // This object has an empty keys map and no user_id or device_id, and no upload body comes back
    // for it.
    EXPECT_FALSE(
        sign_device_upload(kUser, json{{"keys", json::object()}}, k.self_signing.seed(), k.self_signing.public_key()));
}

}  // namespace
