// Secret storage, SAS bytes and key backup formats: fixed vectors computed independently (Node's
// crypto for secret storage), the shared emoji table, and hostile input that must change nothing.
#include <gtest/gtest.h>

#include "matrix/core/base64.h"
#include "matrix/core/canonical_json.h"
#include "matrix/core/clock.h"
#include "matrix/core/recovery_key.h"
#include "matrix/crypto/backup.h"
#include "matrix/crypto/machine/crypto_machine.h"
#include "matrix/crypto/olm/megolm.h"
#include "matrix/crypto/olm/pk.h"
#include "matrix/crypto/olm/utility.h"
#include "matrix/crypto/sas_bytes.h"
#include "matrix/crypto/secret_storage.h"

namespace {

using namespace mx::crypto;
using mx::CryptoError;
using mx::json;
using mx::SecretBytes;
using mx::SecretString;

// Bytes 0 to 31 in order, so each call gives an equal key. The fixed vectors below hold for
// exactly this key, and tests that need a wrong key start from it and flip one bit.
SecretBytes counting_key() {
    SecretBytes k(32);
    for (std::size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<std::uint8_t>(i);
    return k;
}

// The result is an optional. An empty one compares unequal to every CryptoError, so an error that
// carries no crypto reason fails the EXPECT_EQ checks instead of passing unnoticed.
std::optional<CryptoError> reason(const mx::Error& e) { return mx::crypto_error_of(e); }

// Vectors from an independent HKDF / AES-256-CTR / HMAC implementation.
TEST(SecretStorage, MatchesIndependentVectors) {
    // The IV is given rather than drawn at random because the ciphertext and the MAC depend on it.
    // encrypt_secret picks its own, so its output could not be compared with fixed text.
    auto iv = mx::base64_decode("ABEiM0RVZncImaq7zN3u/w==");
    ASSERT_TRUE(iv);
    auto enc = encrypt_secret_with_iv(counting_key(), "m.cross_signing.master", "my secret value", *iv);
    // CTR mode adds no padding: the 15 characters of the secret give 15 bytes, which is exactly 20
    // base64 characters with no "=" at the end.
    EXPECT_EQ(enc.ciphertext, "uOGjcpBymhyTmAuDfzzI");
    EXPECT_EQ(enc.mac, "HKc5GsVr+zIb5hVwO4BsOKCOz1uePg4qscmVGIcUb+E=");

    auto plain = decrypt_secret(counting_key(), "m.cross_signing.master", enc);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->view(), "my secret value");

    // The key check takes no secret name or ciphertext, only the key, an IV and the expected MAC.
    // That is how a typed key can be tested before any stored secret is opened.
    EXPECT_TRUE(check_key(counting_key(), "ABEiM0RVZncImaq7zN3u/w==", "HDAy4XPihRmmjpLjRYbUfLfyij5eOvMHEWpzLvoXzdM="));

    // The last two arguments are the iteration count and the length in bits, so 256 yields the 32
    // bytes listed below. Both sides are encoded to base64 to compare them as plain strings.
    auto pass = key_from_passphrase("correct horse", "salty", 1000, 256);
    ASSERT_TRUE(pass);
    EXPECT_EQ(mx::base64_encode_unpadded(pass->bytes()),
              mx::base64_encode_unpadded(std::vector<std::uint8_t>{
                  0xcc, 0xdc, 0x5d, 0xdf, 0xfc, 0x6a, 0xba, 0x20, 0x3c, 0x70, 0x85, 0x44, 0xae, 0x84, 0x2c, 0xba,
                  0xd1, 0x10, 0xe7, 0xfc, 0x98, 0xa1, 0xa4, 0x5d, 0x82, 0x43, 0x1e, 0xba, 0x29, 0xcf, 0x73, 0x78}));
}

TEST(SecretStorage, RandomIvClearsBit63AndRoundTrips) {
    // One run proves little, since a random bit is clear half the time. If the bit were left
    // random, all 16 runs would pass by chance only once in 65536.
    for (int i = 0; i < 16; ++i) {
        auto enc = encrypt_secret(counting_key(), "m.megolm_backup.v1", "abc");
        auto iv = mx::base64_decode(enc.iv);
        ASSERT_TRUE(iv);
        // The IV is the start value of a 128-bit big-endian counter. Byte 0 holds bits 127 to 120,
        // so byte 8 holds bits 63 to 56 and its top bit, 0x80, is bit 63.
        EXPECT_EQ((*iv)[8] & 0x80, 0);
        auto plain = decrypt_secret(counting_key(), "m.megolm_backup.v1", enc);
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->view(), "abc");
    }
    // key_check_value makes the IV and MAC pair that a key description stores, and check_key must
    // accept that pair for the same key.
    auto [iv, mac] = key_check_value(counting_key());
    EXPECT_TRUE(check_key(counting_key(), iv, mac));
}

TEST(SecretStorage, HostileInputIsRefused) {
    auto enc = encrypt_secret(counting_key(), "m.cross_signing.master", "value");
    SecretBytes other = counting_key();
    // One flipped bit, turning the first byte from 0 into 1, is enough to make it a different key.
    other.data()[0] ^= 1;
    auto tampered = enc;
    // Five bytes, the same length as "value", so the refusal has to come from the MAC and cannot
    // be put down to a changed length.
    tampered.ciphertext = mx::base64_encode(std::vector<std::uint8_t>{1, 2, 3, 4, 5});
    auto bad_iv = enc;
    // Four base64 characters hold 3 bytes, well short of the 16 an IV needs. The text itself
    // decodes, so it is the length that gets refused.
    bad_iv.iv = "AAAA";
    auto bad_mac = enc;
    bad_mac.mac = "!!";
    // A null key stands for the right one. The secret's name takes part in the check too, so a
    // secret moved under another name fails like one opened with the wrong key. Broken encoding is
    // told apart as Malformed, where no MAC comparison can be made.
    struct Case {
        const char* what;
        const SecretBytes* key;
        const char* name;
        EncryptedSecret secret;
        CryptoError expected;
    } cases[] = {
        {"wrong key", &other, "m.cross_signing.master", enc, CryptoError::MacMismatch},
        {"wrong name", nullptr, "m.cross_signing.self_signing", enc, CryptoError::MacMismatch},
        {"altered ciphertext", nullptr, "m.cross_signing.master", tampered, CryptoError::MacMismatch},
        {"short iv", nullptr, "m.cross_signing.master", bad_iv, CryptoError::Malformed},
        {"mac not base64", nullptr, "m.cross_signing.master", bad_mac, CryptoError::Malformed},
    };
    const SecretBytes good = counting_key();
    for (const auto& c : cases) {
        auto r = decrypt_secret(c.key ? *c.key : good, c.name, c.secret);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(reason(r.error()), c.expected) << c.what;
    }
    auto [iv, mac] = key_check_value(counting_key());
    // The same kind of mismatch is reported as WrongRecoveryKey here, because check_key judges the
    // key itself while decrypt_secret judges one stored secret.
    auto wrong = check_key(other, iv, mac);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(reason(wrong.error()), CryptoError::WrongRecoveryKey);
}

TEST(SecretStorage, UserInputAsRecoveryKeyOrPassphrase) {
    SecretBytes key = counting_key();
    auto [iv, mac] = key_check_value(key);
    // The description carries the check value of this very key, which lets key_from_user_input
    // tell the right key from a well-formed wrong one. It has no passphrase section, so only a
    // recovery key can be accepted.
    json description = {{"algorithm", kSecretStorageAlgorithm}, {"iv", iv}, {"mac", mac}};
    auto info = parse_key_info("KEY", description);
    ASSERT_TRUE(info);

    SecretString text = mx::encode_recovery_key(key.bytes());
    auto got = key_from_user_input(*info, text);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == key);

    SecretBytes other = counting_key();
    // Changes the last byte from 0x1f to 0x9f. Encoded again, it is still a valid recovery key
    // text, so it passes decoding and is stopped by the check value.
    other.data()[31] ^= 0x80;
    auto wrong = key_from_user_input(*info, mx::encode_recovery_key(other.bytes()));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(reason(wrong.error()), CryptoError::WrongRecoveryKey);

    auto garbage = key_from_user_input(*info, SecretString("not a key"));
    ASSERT_FALSE(garbage);
    // Text that does not decode as a recovery key gets its own error, so a typing mistake can be
    // told from a valid key that belongs to something else.
    EXPECT_EQ(reason(garbage.error()), CryptoError::InvalidRecoveryKey);

    // A passphrase description: the same text now derives the key.
    auto derived = key_from_passphrase("not a key", "saltsalt", 10, 256);
    ASSERT_TRUE(derived);
    auto [piv, pmac] = key_check_value(*derived);
    // The check value comes from the derived key, so the derivation inside key_from_user_input
    // must repeat the salt and the 10 iterations exactly. No "bits" is given, yet the result must
    // equal a 256-bit key, which makes 256 the default.
    json with_pass = {{"algorithm", kSecretStorageAlgorithm},
                      {"iv", piv},
                      {"mac", pmac},
                      {"passphrase", {{"algorithm", "m.pbkdf2"}, {"salt", "saltsalt"}, {"iterations", 10}}}};
    auto pinfo = parse_key_info("KEY", with_pass);
    ASSERT_TRUE(pinfo);
    auto from_pass = key_from_user_input(*pinfo, SecretString("not a key"));
    ASSERT_TRUE(from_pass);
    EXPECT_TRUE(*from_pass == *derived);
}

TEST(SecretStorage, KeyDescriptionWrongTypes) {
    // Wrong JSON types must come back as an error and not as an exception from the JSON library.
    // Numbers of the right type are checked for range as well: 0 iterations and a length of 7 bits
    // are refused.
    const json cases[] = {
        json::array(),
        json{{"algorithm", 5}},
        json{{"algorithm", kSecretStorageAlgorithm}, {"passphrase", "x"}},
        json{{"algorithm", kSecretStorageAlgorithm},
             {"passphrase", {{"algorithm", "m.pbkdf2"}, {"salt", "s"}, {"iterations", "many"}}}},
        json{{"algorithm", kSecretStorageAlgorithm},
             {"passphrase", {{"algorithm", "m.pbkdf2"}, {"salt", "s"}, {"iterations", 0}}}},
        json{{"algorithm", kSecretStorageAlgorithm},
             {"passphrase", {{"algorithm", "m.pbkdf2"}, {"salt", "s"}, {"iterations", 5}, {"bits", 7}}}},
    };
    for (const auto& c : cases) {
        auto r = parse_key_info("K", c);
        ASSERT_FALSE(r) << c.dump();
        EXPECT_EQ(reason(r.error()), CryptoError::Malformed);
    }
    // An unknown algorithm is not malformed. The description parses, and the refusal comes only
    // when a key is asked for, even if the text typed is a perfectly valid recovery key.
    auto other_algorithm = parse_key_info("K", json{{"algorithm", "m.other"}});
    ASSERT_TRUE(other_algorithm);
    EXPECT_FALSE(key_from_user_input(*other_algorithm, mx::encode_recovery_key(counting_key().bytes())));
    // encrypted_under must give nothing when the entry for the key has a number as its IV, or when
    // "encrypted" is not an object at all.
    EXPECT_FALSE(encrypted_under(json{{"encrypted", {{"K", {{"iv", 1}}}}}}, "K"));
    EXPECT_FALSE(encrypted_under(json{{"encrypted", "x"}}, "K"));
}

TEST(SasBytes, EmojiTableAndBitSplitting) {
    auto table = sas_emoji_table();
    ASSERT_EQ(table.size(), 64u);
    // The index has to equal the position, because a 6-bit value from the SAS bytes selects the
    // entry. Two swapped rows would show different emoji from the other device.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(table[static_cast<std::size_t>(i)].index, i);
    EXPECT_EQ(table[0].description, "Dog");
    EXPECT_EQ(table[21].symbol, "\u2601\ufe0f");  // Cloud keeps its variation selector
    EXPECT_EQ(table[36].description, "Thumbs Up");
    EXPECT_EQ(table[63].symbol, "\U0001F4CC");

    // Emoji take seven 6-bit groups, 42 of the 48 bits, and decimals three 13-bit groups, each
    // plus 1000. In the last row 04 20 starts 000001 000010, giving emoji 1 and 2, while its first
    // 13 bits, 0000010000100, are 132 and give 1132. All ones give 63, and 8191 + 1000 = 9191.
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::array<int, 7> emoji;
        std::array<std::uint16_t, 3> decimals;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}, {1000, 1000, 1000}},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {63, 63, 63, 63, 63, 63, 63}, {9191, 9191, 9191}},
        {{0x04, 0x20, 0xc4, 0x14, 0x61, 0xc0}, {1, 2, 3, 4, 5, 6, 7}, {1132, 1784, 3608}},
    };
    for (const auto& c : cases) {
        auto emoji = sas_emoji(c.bytes);
        for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(emoji[i].index, c.emoji[i]);
        EXPECT_EQ(sas_decimals(c.bytes), c.decimals);
    }
}

TEST(SasBytes, InfoStringsAndCommitment) {
    SasParty alice{"@alice:example.org", "AAA", "alicekey"};
    SasParty bob{"@bob:example.org", "BBB", "bobkey"};
    // Both devices must build the same bytes, so the order of the two parties counts and cannot be
    // "mine first" on each side. Here the fields are joined with "|", while the MAC info below
    // joins its fields with nothing between them.
    EXPECT_EQ(sas_info(alice, bob, "txn1"),
              "MATRIX_KEY_VERIFICATION_SAS|@alice:example.org|AAA|alicekey|@bob:example.org|BBB|bobkey|txn1");
    EXPECT_EQ(sas_mac_info("@alice:example.org", "AAA", "@bob:example.org", "BBB", "txn1", "ed25519:AAA"),
              "MATRIX_KEY_VERIFICATION_MAC@alice:example.orgAAA@bob:example.orgBBBtxn1ed25519:AAA");

    json start = {{"method", "m.sas.v1"}, {"from_device", "AAA"}, {"transaction_id", "txn1"}};
    auto commitment = sas_commitment("bobkey", start);
    ASSERT_TRUE(commitment);
    // The commitment hashes the public key text followed directly by the start content as
    // canonical JSON, with sorted keys and no spaces. That is why the reordered content below must
    // give the same hash.
    EXPECT_EQ(*commitment, mx::olm::sha256_base64(
                               "bobkey{\"from_device\":\"AAA\",\"method\":\"m.sas.v1\",\"transaction_id\":\"txn1\"}"));
    json reordered = {{"transaction_id", "txn1"}, {"method", "m.sas.v1"}, {"from_device", "AAA"}};
    EXPECT_EQ(*sas_commitment("bobkey", reordered), *commitment);
    // Canonical JSON has no fractional numbers, so a start containing 1.5 yields an error and no
    // commitment.
    EXPECT_FALSE(sas_commitment("bobkey", json{{"x", 1.5}}));
}

// The session key is plain text and not a real Megolm export. The backup format carries it as an
// opaque string; only the import into the machine, tested at the end, needs real key material.
BackedUpRoomKey sample_key() {
    BackedUpRoomKey k;
    k.room_id = "!room:example.org";
    k.session_id = "SESSION";
    k.algorithm = "m.megolm.v1.aes-sha2";
    k.sender_key = "curvekey";
    k.sender_claimed_ed25519 = "edkey";
    k.forwarding_chain = {"fwd"};
    k.session_key = SecretString("AQAAAAsessionkey");
    return k;
}

TEST(KeyBackup, RoundTripThroughTheBackupKey) {
    auto pk = mx::olm::PkDecryption::generate();
    ASSERT_TRUE(pk);
    auto priv = pk->private_key();
    ASSERT_TRUE(priv);
    EXPECT_TRUE(backup_key_matches(*priv, pk->public_key()));

    // The 3 reappears outside the encrypted part as first_message_index, so it can be read without
    // the private key. The session key must not show up anywhere in the clear JSON.
    auto data = encrypt_for_backup(pk->public_key(), sample_key(), {3, 1, true});
    ASSERT_TRUE(data);
    EXPECT_EQ((*data)["first_message_index"], 3);
    EXPECT_EQ(data->dump().find("sessionkey"), std::string::npos);

    // One good session and one broken entry in the same room: the broken one is counted in failed
    // and must not stop the good one from being restored.
    json body = {{"rooms", {{"!room:example.org", {{"sessions", {{"SESSION", *data}, {"BROKEN", {{"x", 1}}}}}}}}}};
    auto all = decrypt_backup(*priv, body);
    ASSERT_EQ(all.keys.size(), 1u);
    EXPECT_EQ(all.failed, 1u);
    const auto& k = all.keys[0];
    EXPECT_EQ(k.room_id, "!room:example.org");
    EXPECT_EQ(k.session_id, "SESSION");
    EXPECT_EQ(k.sender_key, "curvekey");
    EXPECT_EQ(k.sender_claimed_ed25519, "edkey");
    EXPECT_EQ(k.forwarding_chain, std::vector<std::string>{"fwd"});
    EXPECT_EQ(k.session_key.view(), "AQAAAAsessionkey");

    auto encoded = mx::base64_encode_unpadded(priv->bytes());
    auto decoded = decode_backup_key(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(*decoded == *priv);
    // Valid base64 but only 3 bytes, so the length check has to refuse it as a private key.
    EXPECT_FALSE(decode_backup_key("AAAA"));
}

TEST(KeyBackup, WrongKeyAndTamperingAreRefused) {
    auto pk = mx::olm::PkDecryption::generate();
    auto other = mx::olm::PkDecryption::generate();
    ASSERT_TRUE(pk && other);
    auto priv = pk->private_key();
    auto other_priv = other->private_key();
    ASSERT_TRUE(priv && other_priv);
    EXPECT_FALSE(backup_key_matches(*other_priv, pk->public_key()));
    EXPECT_FALSE(backup_key_matches(*priv, ""));

    auto data = encrypt_for_backup(pk->public_key(), sample_key(), {});
    ASSERT_TRUE(data);
    auto wrong = decrypt_backup_data(*other_priv, "!r", "S", *data);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(reason(wrong.error()), CryptoError::MacMismatch);

    json tampered = *data;
    std::string ct = tampered["session_data"]["ciphertext"];
    // Swaps one character for another from the base64 alphabet, and picks it so that it always
    // differs from the old one. Length and encoding stay valid, so only the content has changed.
    ct[4] = ct[4] == 'A' ? 'B' : 'A';
    tampered["session_data"]["ciphertext"] = ct;
    EXPECT_FALSE(decrypt_backup_data(*priv, "!r", "S", tampered));

    // A null value, session_data of the wrong type, and one whose ephemeral key is a number. Each
    // has to be refused by its shape before any decryption is tried.
    for (const json& bad : {json{}, json{{"session_data", 3}}, json{{"session_data", {{"ephemeral", 1}}}}}) {
        auto r = decrypt_backup_data(*priv, "!r", "S", bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(reason(r.error()), CryptoError::Malformed);
    }
    // A well-encrypted payload that is not a session.
    auto enc = mx::olm::PkEncryption::create(pk->public_key());
    ASSERT_TRUE(enc);
    // Encrypted to the right public key, so decryption and MAC succeed. Only the check of the
    // decrypted fields is left to catch the numeric session_key.
    auto msg = enc->encrypt(R"({"algorithm":"m.megolm.v1.aes-sha2","session_key":5})");
    ASSERT_TRUE(msg);
    json not_session = {
        {"session_data", {{"ephemeral", msg->ephemeral}, {"ciphertext", msg->ciphertext}, {"mac", msg->mac}}}};
    auto r = decrypt_backup_data(*priv, "!r", "S", not_session);
    ASSERT_FALSE(r);
    EXPECT_EQ(reason(r.error()), CryptoError::Malformed);
}

TEST(KeyBackup, VersionParsingAndTrust) {
    auto master = mx::olm::PkSigning::generate();
    auto stranger = mx::olm::PkSigning::generate();
    ASSERT_TRUE(master && stranger);
    auto signer = [](const mx::olm::PkSigning& k) {
        // The returned callback holds a reference to the signing key and no copy, so the key must
        // outlive it. Here both keys live until the test ends.
        return [&k](std::string_view canonical) { return k.sign(canonical); };
    };
    auto auth = backup_auth_data("backuppub", "@me:example.org", master->public_key(), signer(*master));
    ASSERT_TRUE(auth);
    auto version = parse_backup_version(
        json{{"version", "1"}, {"algorithm", kBackupAlgorithm}, {"auth_data", *auth}, {"count", 4}, {"etag", "e"}});
    ASSERT_TRUE(version);
    EXPECT_TRUE(version->supported());
    EXPECT_EQ(version->public_key, "backuppub");

    BackupSigners trusted{"@me:example.org", master->public_key(), {}};
    EXPECT_TRUE(backup_signed_by_trusted(*version, trusted));
    // The unknown key is listed both as master key and as a device key, so neither route may
    // accept a signature made by the real master key.
    BackupSigners untrusted{"@me:example.org", stranger->public_key(), {{"DEV", stranger->public_key()}}};
    EXPECT_FALSE(backup_signed_by_trusted(*version, untrusted));
    // The key is the right one but the signature is filed under @me, so looking it up for another
    // user must find nothing.
    BackupSigners other_user{"@you:example.org", master->public_key(), {}};
    EXPECT_FALSE(backup_signed_by_trusted(*version, other_user));

    auto changed = *version;
    // Only the signed JSON is altered; the parsed public_key field keeps its old value. The
    // signature covers auth_data, so trust must be lost.
    changed.auth_data["public_key"] = "otherpub";
    EXPECT_FALSE(backup_signed_by_trusted(changed, trusted));

    auto foreign = parse_backup_version(
        json{{"version", "2"}, {"algorithm", "m.other"}, {"auth_data", json::object()}});
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(foreign->supported());
    // An array in place of an object, a numeric version, and a missing auth_data. Unlike the
    // foreign algorithm above, these cannot be represented and fail at parsing.
    for (const json& bad : {json::array(), json{{"version", 1}, {"algorithm", "a"}, {"auth_data", json::object()}},
                            json{{"version", "1"}, {"algorithm", "a"}}}) {
        auto r = parse_backup_version(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(reason(r.error()), CryptoError::Malformed);
    }
}

}  // namespace

namespace {

// Backed-up sessions go into the machine only when they add something: a session that knows an
// earlier index is never replaced, one filed under another id or room is refused.
TEST(KeyBackup, ImportKeepsTheEarliestIndexAndRefusesMislabelledKeys) {
    mx::FakeClock clock;
    auto machine = mx::crypto::CryptoMachine::create("@me:example.org", "DEV", clock);
    ASSERT_TRUE(machine);
    auto out = mx::olm::MegolmOutbound::create();
    ASSERT_TRUE(out);
    // Taken before anything is encrypted, so this session knows the ratchet from index 0. The
    // three encryptions below move the sender on to index 3, and later_source, made afterwards,
    // can start only there.
    auto inbound = mx::olm::MegolmInbound::from_session_key(out->session_key()->view());
    ASSERT_TRUE(inbound);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(out->encrypt("x"));
    auto later_source = mx::olm::MegolmInbound::from_session_key(out->session_key()->view());
    ASSERT_TRUE(later_source);
    auto key_at = [&](const mx::olm::MegolmInbound& s, std::uint32_t index, std::string room, std::string id) {
        mx::crypto::BackedUpRoomKey k;
        k.room_id = std::move(room);
        k.session_id = std::move(id);
        k.algorithm = "m.megolm.v1.aes-sha2";
        k.sender_key = "curve";
        k.sender_claimed_ed25519 = "ed";
        // The export is dereferenced unchecked, so the index must not lie before the session's
        // first known one: 0 works for inbound, while later_source needs at least 3.
        k.session_key = *s.export_at(index);
        return k;
    };
    const std::string sid = out->session_id();
    auto import = [&](const mx::olm::MegolmInbound& s, std::uint32_t index, std::string room, std::string id) {
        std::vector<mx::crypto::BackedUpRoomKey> keys;
        keys.push_back(key_at(s, index, std::move(room), std::move(id)));
        return (*machine)->import_backed_up_keys(keys).size();
    };
    // These imports share one machine, so their order matters: each is judged against what the
    // earlier ones left behind. The two mislabelled keys offer index 0, which would beat the
    // stored 3, so their refusal can come only from the label.
    EXPECT_EQ(import(*later_source, 3, "!r:x", sid), 1u);
    EXPECT_EQ(import(*later_source, 3, "!r:x", sid), 0u);  // nothing new
    EXPECT_EQ(import(*inbound, 0, "!r:x", "another-id"), 0u);
    EXPECT_EQ(import(*inbound, 0, "!other:x", sid), 0u);
    EXPECT_EQ(import(*inbound, 0, "!r:x", sid), 1u);       // an earlier index replaces
    EXPECT_EQ(import(*later_source, 3, "!r:x", sid), 0u);  // and is not replaced back

    auto exported = (*machine)->export_room_keys();
    // A single entry shows that the earlier session replaced the later one and was not stored
    // beside it. Importing the export again then proves that index 0 survived.
    ASSERT_EQ(exported.size(), 1u);
    auto round = mx::olm::MegolmInbound::import_exported(exported[0].session_key.view());
    ASSERT_TRUE(round);
    EXPECT_EQ(round->first_known_index(), 0u);
    EXPECT_EQ(exported[0].room_id, "!r:x");
    EXPECT_FALSE((*machine)->take_changes().empty());
}

}  // namespace
