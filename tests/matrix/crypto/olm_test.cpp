// The libolm wrappers: round trips between two accounts, pickles sealed with a key, and errors
// that name libolm's failure without echoing input.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "matrix/core/base64.h"
#include "matrix/core/canonical_json.h"
#include "matrix/crypto/olm/account.h"
#include "matrix/crypto/olm/megolm.h"
#include "matrix/crypto/olm/olm_error.h"
#include "matrix/crypto/olm/pickle.h"
#include "matrix/crypto/olm/pk.h"
#include "matrix/crypto/olm/sas.h"
#include "matrix/crypto/olm/session.h"
#include "matrix/crypto/olm/utility.h"

namespace {

using mx::olm::ed25519_verify;
using mx::olm::MegolmInbound;
using mx::olm::MegolmOutbound;
using mx::olm::new_pickle_key;
using mx::olm::olm_error_name;
using mx::olm::OlmAccount;
using mx::olm::OlmSas;
using mx::olm::OlmSession;
using mx::olm::PkDecryption;
using mx::olm::PkEncryption;
using mx::olm::PkSigning;
using mx::olm::sha256_base64;

// Trailing line ends are removed because a text file usually ends with one, which would spoil
// base64 decoding and exact comparison. A file that cannot be opened gives an empty string, so the
// failure appears at the check that uses it.
std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(KIVO_CRYPTO_FIXTURES) + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

TEST(OlmWrappers, OlmSessionBothWaysAndOneTimeKeyConsumed) {
    auto alice = OlmAccount::create();
    auto bob = OlmAccount::create();
    ASSERT_TRUE(alice && bob);
    ASSERT_TRUE(bob->generate_one_time_keys(1));
    auto otks = bob->one_time_keys();
    ASSERT_TRUE(otks);
    ASSERT_EQ(otks->size(), 1u);
    // Key ids come with the algorithm in front, the form that a key upload uses.
    EXPECT_TRUE(otks->begin()->first.starts_with("signed_curve25519:"));
    // Publishing only marks the key as handed out. The private half stays in the account, and the
    // inbound session below needs it.
    bob->mark_keys_as_published();

    auto out = OlmSession::create_outbound(*alice, bob->identity_keys().curve25519, otks->begin()->second);
    ASSERT_TRUE(out) << out.error().display();
    auto m1 = out->encrypt("hello bob");
    ASSERT_TRUE(m1);
    // Type 0 is a pre-key message, which carries what Bob needs to build his side of the session.
    // Alice sends this type until she has decrypted a reply.
    EXPECT_EQ(m1->type, 0);

    auto in = OlmSession::create_inbound_from(*bob, alice->identity_keys().curve25519, m1->body);
    ASSERT_TRUE(in) << in.error().display();
    EXPECT_EQ(in->session_id(), out->session_id());
    // This check lets a receiver recognise a repeated pre-key message as belonging to a session it
    // already has, instead of trying to build another one.
    EXPECT_TRUE(in->matches_inbound_from(alice->identity_keys().curve25519, m1->body));
    auto p1 = in->decrypt(m1->type, m1->body);
    ASSERT_TRUE(p1);
    EXPECT_EQ(p1->view(), "hello bob");
    // Building the inbound session does not use up the one-time key by itself. It goes only with
    // this call, which therefore has to follow each inbound session.
    ASSERT_TRUE(bob->remove_one_time_keys(*in));
    // The key is gone: a second inbound session from the same pre-key message fails.
    EXPECT_FALSE(OlmSession::create_inbound(*bob, m1->body));

    auto m2 = in->encrypt("hello alice");
    ASSERT_TRUE(m2);
    // Type 1 is an ordinary message: Bob's session was made from a received message, so Alice
    // already has everything it needs.
    EXPECT_EQ(m2->type, 1);
    auto p2 = out->decrypt(m2->type, m2->body);
    ASSERT_TRUE(p2);
    EXPECT_EQ(p2->view(), "hello alice");
    EXPECT_TRUE(out->has_received_message());

    // The same message twice: the ratchet key is used up.
    auto replay = out->decrypt(m2->type, m2->body);
    ASSERT_FALSE(replay);
    EXPECT_EQ(mx::crypto_error_of(replay.error()), mx::CryptoError::Olm);
}

TEST(OlmWrappers, MegolmRoundTripAndExport) {
    auto out = MegolmOutbound::create();
    ASSERT_TRUE(out);
    // Taken before the first encrypt, so the key starts at index 0. Taken after it, the key would
    // start at index 1 and zero could not be read.
    auto key = out->session_key();
    ASSERT_TRUE(key);
    auto c0 = out->encrypt("zero");
    auto c1 = out->encrypt("one");
    ASSERT_TRUE(c0 && c1);
    // The index is that of the next message: zero used 0, one used 1, so 2 comes next.
    EXPECT_EQ(out->message_index(), 2u);

    auto in = MegolmInbound::from_session_key(key->view());
    ASSERT_TRUE(in);
    EXPECT_EQ(in->session_id(), out->session_id());
    EXPECT_EQ(in->first_known_index(), 0u);
    // The second message is read without the first, since the ratchet can be moved forward over
    // messages that have not come.
    auto p1 = in->decrypt(*c1);
    ASSERT_TRUE(p1);
    EXPECT_EQ(p1->plaintext.view(), "one");
    EXPECT_EQ(p1->message_index, 1u);

    // The export starts at index 1, and the ratchet cannot be turned back. c1 would still be
    // readable with it, but c0 at index 0 is not.
    auto exported = in->export_at(1);
    ASSERT_TRUE(exported);
    auto late = MegolmInbound::import_exported(exported->view());
    ASSERT_TRUE(late);
    EXPECT_EQ(late->first_known_index(), 1u);
    auto unknown = late->decrypt(*c0);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(olm_error_name(unknown.error()), "UNKNOWN_MESSAGE_INDEX");
}

// Each row corrupts something a peer or the server hands us; each must fail with libolm's reason.
TEST(OlmWrappers, HostileInputIsAnOlmError) {
    // The inbound session is made before anything is encrypted, so it knows the key for ct and
    // each row can fail only through its damaged input.
    auto out = MegolmOutbound::create();
    auto in = MegolmInbound::from_session_key(out->session_key()->view());
    auto ct = *out->encrypt("secret text");
    std::string flipped = ct;
    // Swaps one letter for another that is also valid base64, so decoding still works and the
    // failure comes from the signature. Choosing B when the letter is already A makes sure that
    // something changes.
    flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
    struct Row {
        const char* name;
        std::string input;
    } rows[] = {
        {"flipped byte", flipped},
        {"not base64", "!!!!"},
        {"truncated", ct.substr(0, 10)},
        {"empty", ""},
    };
    for (const auto& row : rows) {
        auto r = in->decrypt(row.input);
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(mx::crypto_error_of(r.error()), mx::CryptoError::Olm) << row.name;
        EXPECT_FALSE(olm_error_name(r.error()).empty()) << row.name;
        // The plaintext begins with this word, so finding it in the message would mean that
        // decrypted content had leaked into an error.
        EXPECT_EQ(r.error().display().find("secret"), std::string::npos) << row.name;
    }
    // A changed byte breaks the sender's signature over the message.
    EXPECT_EQ(olm_error_name(in->decrypt(flipped).error()), "BAD_SIGNATURE");
    // Valid base64, but only three bytes long, far too short for a session key.
    EXPECT_FALSE(MegolmInbound::from_session_key("AAAA"));
}

TEST(OlmWrappers, PicklesAreEnvelopedAndNeedTheirKey) {
    auto key = new_pickle_key();
    auto account = OlmAccount::create();
    // Gives the account some state beyond its identity keys, so the count after loading shows that
    // the one-time keys were pickled too.
    ASSERT_TRUE(account->generate_one_time_keys(3));
    auto pickled = account->pickle(key);
    ASSERT_TRUE(pickled);
    // Compares the exact text up to the pickle, so both the fields and their order are fixed here.
    EXPECT_TRUE(pickled->view().starts_with(R"({"backend":"libolm","object":"account","v":1,"pickle":")"));

    auto back = OlmAccount::unpickle(pickled->view(), key);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->identity_keys().ed25519, account->identity_keys().ed25519);
    EXPECT_EQ(back->one_time_keys()->size(), 3u);

    auto wrong = OlmAccount::unpickle(pickled->view(), new_pickle_key());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(olm_error_name(wrong.error()), "BAD_ACCOUNT_KEY");
    // An envelope of another object type or a newer version is refused before libolm sees it.
    EXPECT_FALSE(OlmSession::unpickle(pickled->view(), key));
    // The replacement has the same length and touches only the version. Pickle and key stay valid,
    // so nothing but the version check can refuse it.
    std::string newer(pickled->view());
    newer.replace(newer.find("\"v\":1"), 5, "\"v\":9");
    EXPECT_FALSE(OlmAccount::unpickle(newer, key));

    auto out = MegolmOutbound::create();
    auto out_back = MegolmOutbound::unpickle(out->pickle(key)->view(), key);
    ASSERT_TRUE(out_back);
    EXPECT_EQ(out_back->session_id(), out->session_id());
    auto in = MegolmInbound::from_session_key(out->session_key()->view());
    auto in_back = MegolmInbound::unpickle(in->pickle(key)->view(), key);
    ASSERT_TRUE(in_back);
    EXPECT_EQ(in_back->session_id(), in->session_id());
}

// Pickles written by an earlier build must keep loading.
TEST(OlmWrappers, CommittedPickleFixturesStillLoad) {
    auto key_b64 = read_fixture("pickle_key.b64");
    auto key_bytes = mx::base64_decode(key_b64);
    ASSERT_TRUE(key_bytes);
    // The fixture holds the key as base64 text while unpickle takes the raw bytes.
    mx::SecretBytes key(*key_bytes);
    auto account = OlmAccount::unpickle(read_fixture("account.pickle.json"), key);
    ASSERT_TRUE(account) << account.error().display();
    // Loading without an error is not enough: the identity has to be the one recorded beside the
    // pickle when it was written.
    EXPECT_EQ(account->identity_keys().ed25519, read_fixture("account.ed25519"));
    auto in = MegolmInbound::unpickle(read_fixture("megolm_in.pickle.json"), key);
    ASSERT_TRUE(in) << in.error().display();
    // Decrypting proves that the ratchet state came through the pickle, which a matching session
    // id alone would not show.
    auto plain = in->decrypt(read_fixture("megolm.ciphertext"));
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(plain->plaintext.view(), "fixture message");
}

TEST(OlmWrappers, SigningAndVerification) {
    auto account = OlmAccount::create();
    auto sig = account->sign("message");
    ASSERT_TRUE(sig);
    EXPECT_TRUE(ed25519_verify(account->identity_keys().ed25519, "message", *sig));
    auto bad = ed25519_verify(account->identity_keys().ed25519, "other", *sig);
    ASSERT_FALSE(bad);
    // A signature that does not match has an error kind of its own, apart from the Olm kind that
    // failed decryption gives.
    EXPECT_EQ(mx::crypto_error_of(bad.error()), mx::CryptoError::InvalidSignature);

    // PkSigning signatures check with the same Ed25519 rules as the layer's own verifier.
    auto signer = PkSigning::generate();
    ASSERT_TRUE(signer);
    // The seed alone restores the whole key pair, so it is all that has to be stored.
    auto again = PkSigning::from_seed(signer->seed());
    EXPECT_EQ(again->public_key(), signer->public_key());
    EXPECT_TRUE(ed25519_verify(signer->public_key(), "abc", *signer->sign("abc")));
    // The digest is plain base64 without the = padding, the form in which Matrix writes hashes.
    EXPECT_EQ(sha256_base64(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(OlmWrappers, PkEncryptionAndSasAgreement) {
    auto dec = PkDecryption::generate();
    ASSERT_TRUE(dec);
    // The sender needs only the public key. Each message brings its own ephemeral key, which the
    // receiver combines with the private key to reach the same secret.
    auto enc = PkEncryption::create(dec->public_key());
    ASSERT_TRUE(enc);
    auto msg = enc->encrypt("backup data");
    ASSERT_TRUE(msg);
    auto plain = dec->decrypt(msg->ephemeral, msg->mac, msg->ciphertext);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->view(), "backup data");
    auto copy = PkDecryption::from_private_key(*dec->private_key());
    EXPECT_EQ(copy->public_key(), dec->public_key());
    // Ephemeral key and ciphertext are the real ones and only the MAC is replaced, so this shows
    // that the MAC is checked.
    EXPECT_FALSE(dec->decrypt(msg->ephemeral, "AAAAAAAAAAA", msg->ciphertext));

    auto a = OlmSas::create();
    auto b = OlmSas::create();
    ASSERT_TRUE(a && b);
    // Both sides must have the other's public key before they ask for bytes or MACs, since
    // everything below comes from the shared secret.
    ASSERT_TRUE(a->set_their_key(b->public_key()));
    ASSERT_TRUE(b->set_their_key(a->public_key()));
    // Equal bytes need the same info string on both sides as well as the same secret. Six bytes
    // cover the seven emoji of six bits each, 42 bits in all.
    EXPECT_EQ(*a->generate_bytes("info", 6), *b->generate_bytes("info", 6));
    EXPECT_EQ(*a->calculate_mac("key", "mac info"), *b->calculate_mac("key", "mac info"));
    // The two methods give different text for the same input, so both devices have to use the same
    // one or correct MACs would be taken for a mismatch.
    EXPECT_NE(*a->calculate_mac("key", "mac info"), *a->calculate_mac_legacy("key", "mac info"));
}

}  // namespace
