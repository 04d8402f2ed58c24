// CryptoMachine without a network: two or more machines exchange keys through an in-memory relay.
#include <functional>

#include <gtest/gtest.h>

#include "key_relay.h"
#include "matrix/core/base64.h"
#include "matrix/core/canonical_json.h"
#include "matrix/core/clock.h"
#include "matrix/crypto/olm/megolm.h"
#include "matrix/crypto/olm/pk.h"

namespace {

using mx::CryptoError;
using mx::crypto::CryptoMachine;
using mx::crypto::CryptoRecord;
using mx::crypto::EncryptionSettings;
using test_relay::json;
using test_relay::KeyRelay;

constexpr const char* kRoom = "!room:example.org";
constexpr const char* kAlice = "@alice:example.org";
constexpr const char* kBob = "@bob:example.org";

// Uses EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
// With a store given, the records made at creation are moved into it; otherwise they stay pending
// in the machine, and a test that later wants an empty change list has to drain them first.
std::unique_ptr<CryptoMachine> make(const std::string& user, const std::string& device, mx::Clock& clock,
                                    std::vector<CryptoRecord>* store = nullptr) {
    auto m = CryptoMachine::create(user, device, clock);
    EXPECT_TRUE(m);
    if (store) {
        auto c = (*m)->take_changes();
        store->insert(store->end(), c.begin(), c.end());
    }
    return std::move(*m);
}

// Wraps encrypted content as the server would deliver it. The outer sender and the event id are
// free parameters, so a test can put Bob's name on Alice's ciphertext, or give one ciphertext two
// ids to make a replay.
json room_event(const json& content, const std::string& sender, const std::string& event_id) {
    return json{{"type", "m.room.encrypted"},
                {"sender", sender},
                {"event_id", event_id},
                {"origin_server_ts", 1},
                {"content", content}};
}

// Two machines with one device each, sharing a clock and a relay. The clock is declared before the
// machines because they are constructed with a reference to it; members are built in order and
// destroyed in reverse, so it also outlives them.
struct TwoPeople : ::testing::Test {
    mx::FakeClock clock;
    KeyRelay relay;
    std::unique_ptr<CryptoMachine> alice = make(kAlice, "ALICEDEV", clock);
    std::unique_ptr<CryptoMachine> bob = make(kBob, "BOBDEV", clock);

    // Both devices publish their keys here, so a test starts with nothing left in their outgoing
    // queues and either side can claim a one-time key from the other.
    void SetUp() override {
        relay.pump(*alice);
        relay.pump(*bob);
    }
    // Alice shares her room key with Bob, Bob receives it.
    void share() {
        auto reqs = relay.prepare_room(*alice, kRoom, {kAlice, kBob});
        ASSERT_FALSE(reqs.empty());
        relay.send(*alice, reqs);
        // Bob has to know Alice's device before he syncs: a room key from a device he cannot find
        // is dropped as a failure. Hence tracking her and pumping the key query come before the
        // sync.
        bob->update_tracked_users(std::vector<std::string>{kAlice});
        relay.pump(*bob);
        auto r = relay.sync(*bob);
        ASSERT_TRUE(r);
        // The streamed text is evaluated just when the assertion fails, which is when failures has
        // a first element to read.
        ASSERT_TRUE(r->failures.empty()) << r->failures[0].reason;
        ASSERT_EQ(r->new_room_keys.size(), 1u);
    }
    // Needs a room session that Alice has already set up. A call uses up one message index, so the
    // first event encrypted after share() has index 0, the next has 1, and so on. The calls also
    // count towards rotation by number of messages.
    json encrypt(const std::string& body) {
        auto c = alice->encrypt_room_event(kRoom, "m.room.message", json{{"msgtype", "m.text"}, {"body", body}});
        EXPECT_TRUE(c);
        return *c;
    }
};

TEST_F(TwoPeople, KeysUploadedOnceWithSignedOneTimeAndFallbackKeys) {
    // This is a reference into the relay's state, so the size checks further down see what later
    // uploads changed.
    auto& dev = relay.users[kAlice]["ALICEDEV"];
    EXPECT_EQ(dev.otks.size(), 50u);  // half of libolm's 100
    EXPECT_FALSE(dev.fallback.first.empty());
    EXPECT_EQ(dev.fallback.second["fallback"], true);
    auto ed = alice->identity_keys().ed25519;
    auto key_id = *mx::KeyId::make("ed25519", "ALICEDEV");
    // The device keys and a one-time key are checked against the same Ed25519 identity key, which
    // is how a claiming peer ties a one-time key to this device.
    EXPECT_TRUE(mx::verify_json_signature(dev.keys, kAlice, key_id, std::string_view(ed)));
    EXPECT_TRUE(mx::verify_json_signature(dev.otks[0].second, kAlice, key_id, std::string_view(ed)));
    EXPECT_TRUE(alice->outgoing_requests().empty());

    // Keys claimed below half: topped up with new ones, none repeated.
    std::set<std::string> before;
    for (auto& [id, k] : dev.otks) before.insert(id);
    // Keeps the first five keys, as if peers had claimed the other 45. The sync tells Alice the
    // low count and the pump uploads what she adds, which brings the relay back to 50.
    dev.otks.resize(5);
    ASSERT_TRUE(relay.sync(*alice));
    relay.pump(*alice);
    EXPECT_EQ(dev.otks.size(), 50u);
    std::set<std::string> ids;
    for (auto& [id, k] : dev.otks) ids.insert(id);
    EXPECT_EQ(ids.size(), 50u);
    // An id from the first upload may still appear among the five kept entries. From position 5 on
    // the keys are new, so finding an old id there would mean that a claimed id was used again.
    for (const auto& id : before)
        EXPECT_FALSE(ids.count(id) && std::find_if(dev.otks.begin() + 5, dev.otks.end(),
                                                   [&](auto& p) { return p.first == id; }) != dev.otks.end());
}

// Anyone who knows a backup's public key can put a session there under a real session id; such a
// copy must not keep the genuine key from its sender out, and reads as unauthenticated.
TEST_F(TwoPeople, ABackupCopyGivesWayToTheKeyFromItsSender) {
    // The requests are held back until the forged copy has been imported, so that Bob meets the
    // forgery first and the genuine key has to displace it.
    auto reqs = relay.prepare_room(*alice, kRoom, {kAlice, kBob});
    ASSERT_FALSE(reqs.empty());
    auto sid = alice->outbound_session_id(kRoom);
    ASSERT_TRUE(sid);
    // A Megolm session id is the base64 form of the session's Ed25519 public key. Decoding it
    // gives the 32 bytes that end an exported key, so the forgery matches the real id without any
    // secret of Alice's.
    auto pub = mx::base64_decode(*sid);
    ASSERT_TRUE(pub);
    std::vector<std::uint8_t> exported{1, 0, 0, 0, 2};  // version, message index 2
    exported.resize(5 + 128, 7);                        // a made-up ratchet
    // The export is now complete: 1 version byte, 4 index bytes, 128 ratchet bytes and 32 key
    // bytes, 165 in total. Unlike the format used for sharing, it carries no signature, so nothing
    // in it shows that the ratchet is made up.
    exported.insert(exported.end(), pub->begin(), pub->end());
    std::vector<mx::crypto::BackedUpRoomKey> forged(1);
    forged[0].room_id = kRoom;
    forged[0].session_id = *sid;
    forged[0].algorithm = "m.megolm.v1.aes-sha2";
    forged[0].sender_key = "bm90IGEgcmVhbCBjdXJ2ZTI1NTE5IGtleSBhdCBhbGw";
    forged[0].sender_claimed_ed25519 = "forged";
    forged[0].session_key = mx::SecretString(mx::base64_encode_unpadded(exported));
    // The import has to succeed, or the rest would merely show that a first key is accepted.
    ASSERT_EQ(bob->import_backed_up_keys(forged).size(), 1u);

    relay.send(*alice, reqs);
    bob->update_tracked_users(std::vector<std::string>{kAlice});
    relay.pump(*bob);
    auto r = relay.sync(*bob);
    ASSERT_TRUE(r);
    // Bob already holds a session with this id, yet the genuine key counts as new. Had the copy
    // been kept, the message below at index 0 would lie before its index 2, and its ratchet would
    // be wrong anyway.
    ASSERT_EQ(r->new_room_keys.size(), 1u);
    auto dec = bob->decrypt_room_event(kRoom, room_event(encrypt("the real thing"), kAlice, "$1"));
    ASSERT_TRUE(dec) << dec.error().display();
    EXPECT_EQ(dec->event["content"]["body"], "the real thing");
    EXPECT_TRUE(dec->info.authenticated);
    EXPECT_EQ(dec->info.sender_device, "ALICEDEV");
}

// A session we know may be improved (an earlier index) only by the device that sent it: the same
// session offered over Olm by another device, even at an earlier index, is ignored.
TEST(CryptoMachineRoomKeys, OnlyTheSessionsOwnSenderCanImproveIt) {
    constexpr const char* kMallory = "@mallory:example.org";
    mx::FakeClock clock;
    KeyRelay relay;
    auto alice = make(kAlice, "ALICEDEV", clock);
    auto mallory = make(kMallory, "MALLORYDEV", clock);
    auto bob = make(kBob, "BOBDEV", clock);
    for (auto* m : {alice.get(), mallory.get(), bob.get()}) relay.pump(*m);
    const std::vector<std::string> to_bob{kBob};
    // Alice and Mallory both claim one of Bob's one-time keys, which gives them the Olm session
    // that offer() needs to encrypt to him.
    for (auto* m : {alice.get(), mallory.get()}) {
        m->update_tracked_users(to_bob);
        relay.pump(*m);
        auto claim = m->get_missing_sessions(to_bob);
        ASSERT_TRUE(claim);
        relay.send(*m, {*claim});
    }
    // Bob learns both devices first. Mallory's offer is then refused because the session is not
    // hers, and not because her device is unknown.
    bob->update_tracked_users(std::vector<std::string>{kAlice, kMallory});
    relay.pump(*bob);

    // Alice's session: bob first gets it from index 2 on.
    auto session = mx::olm::MegolmOutbound::create();
    ASSERT_TRUE(session);
    const std::string early_key(session->session_key()->view());
    auto early = session->encrypt(
        json{{"type", "m.room.message"}, {"room_id", kRoom}, {"content", {{"msgtype", "m.text"}, {"body", "early"}}}}
            .dump());
    ASSERT_TRUE(early);
    // The first encryption used index 0 and this one uses up index 1, so the key read next starts
    // at index 2. The earlier key was read before either and starts at 0.
    ASSERT_TRUE(session->encrypt("{}"));
    const std::string later_key(session->session_key()->view());
    const auto room_key = [&](const std::string& key) {
        return json{{"algorithm", "m.megolm.v1.aes-sha2"},
                    {"room_id", kRoom},
                    {"session_id", session->session_id()},
                    {"session_key", key}};
    };
    // Sends a room key over Olm and returns how many new keys Bob's sync reports. An ignored offer
    // must not show up as a failure either, so Mallory's gives 0 with failures empty. A failed
    // sync returns 99, a number none of the callers expects.
    const auto offer = [&](CryptoMachine& from, const std::string& key) -> std::size_t {
        EXPECT_TRUE(from.queue_encrypted_to_device(kBob, "BOBDEV", "m.room_key", room_key(key)));
        relay.pump(from);
        auto r = relay.sync(*bob);
        EXPECT_TRUE(r);
        EXPECT_TRUE(!r || r->failures.empty()) << r->failures[0].reason;
        return r ? r->new_room_keys.size() : 99;
    };
    const json early_event = room_event(json{{"algorithm", "m.megolm.v1.aes-sha2"},
                                             {"sender_key", alice->identity_keys().curve25519},
                                             {"ciphertext", *early},
                                             {"session_id", session->session_id()},
                                             {"device_id", "ALICEDEV"}},
                                        kAlice, "$early");

    ASSERT_EQ(offer(*alice, later_key), 1u);
    EXPECT_EQ(offer(*mallory, early_key), 0u);
    // The event has index 0 and Bob's copy starts at 2. This exact error shows that he still holds
    // Alice's later key and took nothing from Mallory's earlier one.
    auto refused = bob->decrypt_room_event(kRoom, early_event);
    ASSERT_FALSE(refused);
    EXPECT_EQ(mx::crypto_error_of(refused.error()), CryptoError::UnknownMessageIndex) << refused.error().display();

    // The session's own sender may give the earlier index.
    ASSERT_EQ(offer(*alice, early_key), 1u);
    auto read = bob->decrypt_room_event(kRoom, early_event);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->event["content"]["body"], "early");
    EXPECT_EQ(read->info.sender_curve25519, alice->identity_keys().curve25519);
    // Index 0 is readable now, so the earlier key has replaced the one that began at index 2.
    EXPECT_EQ(read->info.message_index, 0u);
}

TEST_F(TwoPeople, MegolmBothWaysThroughOlm) {
    share();
    auto dec = bob->decrypt_room_event(kRoom, room_event(encrypt("hello bob"), kAlice, "$1"));
    ASSERT_TRUE(dec) << dec.error().display();
    EXPECT_EQ(dec->event["type"], "m.room.message");
    EXPECT_EQ(dec->event["content"]["body"], "hello bob");
    EXPECT_EQ(dec->info.sender_device, "ALICEDEV");
    EXPECT_FALSE(dec->info.from_cross_signed_device);  // legacy account: shown, marked unverified

    // Alice reads her own message too.
    auto own = alice->decrypt_room_event(kRoom, room_event(encrypt("note to self"), kAlice, "$2"));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->event["content"]["body"], "note to self");

    // And Bob answers through his own session, over the Olm session Alice opened.
    auto reqs = relay.prepare_room(*bob, kRoom, {kAlice, kBob});
    relay.send(*bob, reqs);
    // The count stays at one because Bob's machine got its session from Alice's first message and
    // reuses it for his own room key, without opening a second one.
    EXPECT_EQ(bob->olm_session_count(alice->identity_keys().curve25519), 1u);
    ASSERT_TRUE(relay.sync(*alice));
    auto reply = bob->encrypt_room_event(kRoom, "m.room.message", json{{"body", "hi alice"}});
    auto back = alice->decrypt_room_event(kRoom, room_event(*reply, kBob, "$3"));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->event["content"]["body"], "hi alice");
}

// Each hostile input is refused with its reason, and leaves nothing to store.
TEST_F(TwoPeople, HostileRoomEventsAreRefusedAndNothingStored) {
    share();
    json good = encrypt("original");
    // Decrypting the good event once ties its index to "$orig". The replay row depends on this:
    // the same ciphertext under another event id is refused because the index is already taken.
    ASSERT_TRUE(bob->decrypt_room_event(kRoom, room_event(good, kAlice, "$orig")));
    // Drops what the setup left pending, so that the empty checks in the loop see just what the
    // hostile event itself caused.
    bob->take_changes();
    json flipped = good;
    std::string ct = flipped["ciphertext"];
    // Swaps one character in the middle for another base64 character. An 'A' becomes 'B' and
    // anything else becomes 'A', so the text is sure to change but still decodes, and the error
    // comes from the cryptographic check.
    ct[ct.size() / 2] = ct[ct.size() / 2] == 'A' ? 'B' : 'A';
    flipped["ciphertext"] = ct;
    json unknown_session = good;
    unknown_session["session_id"] = "not-a-session";
    json not_string = good;
    not_string["ciphertext"] = 42;

    struct Row {
        const char* name;
        std::string room;
        json event;
        CryptoError reason;
    } rows[] = {
        {"flipped byte", kRoom, room_event(flipped, kAlice, "$x1"), CryptoError::Olm},
        {"replayed index", kRoom, room_event(good, kAlice, "$other"), CryptoError::Replay},
        {"other room", "!elsewhere:example.org", room_event(good, kAlice, "$x2"), CryptoError::Malformed},
        {"unknown session", kRoom, room_event(unknown_session, kAlice, "$x3"), CryptoError::UnknownSession},
        {"sender not owner of the key", kRoom, room_event(good, kBob, "$x4"), CryptoError::UnknownSenderDevice},
        {"ciphertext not a string", kRoom, room_event(not_string, kAlice, "$x5"), CryptoError::Malformed},
    };
    for (const auto& row : rows) {
        auto r = bob->decrypt_room_event(row.room, row.event);
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(mx::crypto_error_of(r.error()), row.reason) << row.name << ": " << r.error().display();
        // Checked after each refusal, so a change left by one row cannot hide behind the next. It
        // also means that a refused event must not mark its index as seen.
        EXPECT_TRUE(bob->take_changes().empty()) << row.name;
    }
    // The same event again is not a replay.
    EXPECT_TRUE(bob->decrypt_room_event(kRoom, room_event(good, kAlice, "$orig")));
}

// The batch form spreads libolm's work over threads but must decide exactly like one by one,
// including a replay inside the batch and events it cannot decrypt.
TEST_F(TwoPeople, BatchDecryptionMatchesOneByOne) {
    share();
    std::vector<json> events;
    // No share_room_key call comes between the messages, so the 600 events stay in one session and
    // event i has message index i. The index check below depends on that.
    for (int i = 0; i < 600; ++i)
        events.push_back(room_event(encrypt("m" + std::to_string(i)), kAlice, "$b" + std::to_string(i)));
    // Takes the index of event 10 under a new id and lands at position 600 of the same batch. The
    // earlier event has to win, so replay decisions must follow batch order whichever thread
    // finishes first.
    json replay = events[10];
    replay["event_id"] = "$replayed";
    events.push_back(replay);
    // This one lands at position 601. Its failure must stay in its own result and leave the 600
    // good ones untouched.
    json broken = events[20];
    broken["content"]["ciphertext"] = "AAAA";
    broken["event_id"] = "$broken";
    events.push_back(broken);
    auto results = bob->decrypt_room_events(kRoom, events, 4);
    ASSERT_EQ(results.size(), events.size());
    for (int i = 0; i < 600; ++i) {
        ASSERT_TRUE(results[i]) << i << ": " << results[i].error().display();
        EXPECT_EQ(results[i]->event["content"]["body"], "m" + std::to_string(i));
        EXPECT_EQ(results[i]->info.message_index, static_cast<std::uint32_t>(i));
    }
    ASSERT_FALSE(results[600]);
    EXPECT_EQ(mx::crypto_error_of(results[600].error()), CryptoError::Replay);
    EXPECT_FALSE(results[601]);
}

TEST_F(TwoPeople, HostileToDeviceMessagesAreDroppedAndNothingStored) {
    // A third party with a valid Olm session to Bob but no published device: payload is
    // well-formed, yet the sender is unknown and it carries no signed device keys.
    auto mallory = make("@mallory:example.org", "MALDEV", clock);
    relay.pump(*mallory);
    // Claims one of Bob's one-time keys straight from the relay, without a machine in between, so
    // the test can build an Olm message that no CryptoMachine would have produced.
    auto claim = relay.handle(
        kAlice, "x", mx::crypto::KeysClaim{json{{"one_time_keys", {{kBob, {{"BOBDEV", "signed_curve25519"}}}}}}});
    auto otk = claim["one_time_keys"][kBob]["BOBDEV"].begin().value()["key"].get<std::string>();
    // This account is separate from Mallory's machine and its keys are not published. The message
    // can therefore be decrypted by Bob, but its sender key matches no device he could look up.
    auto olm_account = mx::olm::OlmAccount::create();
    auto session = mx::olm::OlmSession::create_outbound(*olm_account, bob->identity_keys().curve25519, otk);
    json payload{
        {"type", "m.room_key"},
        {"content",
         {{"algorithm", "m.megolm.v1.aes-sha2"}, {"room_id", kRoom}, {"session_id", "x"}, {"session_key", "y"}}},
        {"sender", "@mallory:example.org"},
        {"recipient", kBob},
        {"recipient_keys", {{"ed25519", bob->identity_keys().ed25519}}},
        {"keys", {{"ed25519", olm_account->identity_keys().ed25519}}}};
    auto msg = session->encrypt(payload.dump());
    json content{{"algorithm", "m.olm.v1.curve25519-aes-sha2"},
                 {"sender_key", olm_account->identity_keys().curve25519},
                 {"ciphertext", {{bob->identity_keys().curve25519, {{"type", msg->type}, {"body", msg->body}}}}}};

    // A room key sent without Olm proves nothing about who sent it, so it has to fail even though
    // the named sender is a real user.
    json plain_key{{"sender", kAlice}, {"type", "m.room_key"}, {"content", {{"session_key", "x"}}}};
    json bad_sender{{"sender", "not a user"}, {"type", "m.room.encrypted"}, {"content", content}};
    json garbage = content;
    // Keeps the message type and the addressing and replaces just the body, so the failure comes
    // from opening the session and not from finding the part meant for Bob.
    garbage["ciphertext"][bob->identity_keys().curve25519]["body"] = "AwogAAAA";
    struct Row {
        const char* name;
        json event;
    } rows[] = {
        {"unknown device",
         json{{"sender", "@mallory:example.org"}, {"type", "m.room.encrypted"}, {"content", content}}},
        {"room key in the clear", plain_key},
        {"invalid sender", bad_sender},
        {"undecryptable pre-key message",
         json{{"sender", "@mallory:example.org"}, {"type", "m.room.encrypted"}, {"content", garbage}}},
    };
    bob->take_changes();
    for (const auto& row : rows) {
        mx::crypto::SyncInput in;
        in.to_device = json::array({row.event});
        in.one_time_key_counts["signed_curve25519"] = 25;
        auto r = bob->receive_sync_changes(in);
        ASSERT_TRUE(r) << row.name;
        EXPECT_EQ(r->failures.size(), 1u) << row.name;
        EXPECT_TRUE(r->new_room_keys.empty()) << row.name;
        auto changes = bob->take_changes();
        EXPECT_TRUE(changes.empty()) << row.name << ": " << (changes.empty() ? "" : changes[0].kind);
    }
    // The message from the unknown device does decrypt, which creates an Olm session on the way.
    // That session has to be thrown away together with the payload, or a stranger could fill Bob's
    // store.
    EXPECT_EQ(bob->olm_session_count(olm_account->identity_keys().curve25519), 0u);
}

TEST_F(TwoPeople, RotationByCountTimeAndLeave) {
    EncryptionSettings s;
    // The limits are small enough to reach one at a time: two messages, or 60 seconds. Each step
    // below trips one of them while the other stays unmet.
    s.rotation_period_msgs = 2;
    s.rotation_period_ms = 60000;
    relay.send(*alice, relay.prepare_room(*alice, kRoom, {kAlice, kBob}, s));
    auto first = alice->outbound_session_id(kRoom);
    std::vector<std::string> members{kAlice, kBob};
    auto again = alice->share_room_key(kRoom, members, s);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());  // Bob has it already
    EXPECT_EQ(alice->outbound_session_id(kRoom), first);

    encrypt("1");
    encrypt("2");
    // Two messages have reached the limit of two while the clock has not moved, so this share
    // starts a new session because of the count alone.
    relay.send(*alice, *alice->share_room_key(kRoom, members, s));
    auto second = alice->outbound_session_id(kRoom);
    EXPECT_NE(second, first);

    // One millisecond past the 60000 limit. Nothing was encrypted in the second session, so time
    // is the sole reason for the third.
    clock.advance(60001);
    relay.send(*alice, *alice->share_room_key(kRoom, members, s));
    auto third = alice->outbound_session_id(kRoom);
    EXPECT_NE(third, second);

    std::vector<std::string> only_alice{kAlice};
    // With Bob gone from the members a new session must begin, or he could read on with the key he
    // has. No request results, because Alice has no other device to send it to.
    auto after_leave = alice->share_room_key(kRoom, only_alice, s);
    EXPECT_NE(alice->outbound_session_id(kRoom), third);
    EXPECT_TRUE(after_leave->empty());
}

// A user with cross-signing gets keys only on devices signed by their self-signing key; an
// unsigned device gets m.room_key.withheld instead.
TEST_F(TwoPeople, CrossSignedOrLegacySharingPolicy) {
    auto master = mx::olm::PkSigning::generate();
    auto ssk = mx::olm::PkSigning::generate();
    // Signs in Bob's name with the public key itself as the key id. Cross-signing keys are
    // identified this way, whereas a device key uses its device id.
    auto sign_with = [](const mx::olm::PkSigning& k, json obj) {
        auto key_id = *mx::KeyId::make("ed25519", k.public_key());
        return *mx::sign_json(std::move(obj), kBob, key_id, [&](std::string_view c) { return k.sign(c); });
    };
    relay.masters[kBob] = json{{"user_id", kBob},
                               {"usage", {"master"}},
                               {"keys", {{"ed25519:" + master->public_key(), master->public_key()}}}};
    relay.self_signing[kBob] = sign_with(*master,
                                         json{{"user_id", kBob},
                                              {"usage", {"self_signing"}},
                                              {"keys", {{"ed25519:" + ssk->public_key(), ssk->public_key()}}}});
    auto bob2 = make(kBob, "BOBDEV2", clock);
    relay.pump(*bob2);
    auto& signed_dev = relay.users[kBob]["BOBDEV2"].keys;
    // The signature is added to the keys already held by the relay, after the new device has
    // uploaded them and before Alice queries them. BOBDEV is left unsigned, so the two devices
    // differ in just this point.
    signed_dev = sign_with(*ssk, signed_dev);

    auto reqs = relay.prepare_room(*alice, kRoom, {kAlice, kBob});
    json room_key_targets, withheld_targets;
    // Room keys and withheld notices travel as separate to-device requests. The event type decides
    // which target map gets Bob's part, and the checks below then look devices up by id.
    for (auto& r : reqs) {
        auto& td = std::get<mx::crypto::ToDevice>(r.body);
        (td.event_type == "m.room.encrypted" ? room_key_targets : withheld_targets) = td.messages[kBob];
    }
    EXPECT_TRUE(room_key_targets.contains("BOBDEV2"));
    EXPECT_FALSE(room_key_targets.contains("BOBDEV"));
    ASSERT_TRUE(withheld_targets.contains("BOBDEV"));
    EXPECT_EQ(withheld_targets["BOBDEV"]["code"], "m.unverified");

    // Bob's unsigned device learns why it cannot read the room.
    relay.send(*alice, reqs);
    ASSERT_TRUE(relay.sync(*bob));
    // Bob has no key for this session, but the stored notice turns what would be an unknown
    // session into Withheld, which tells the user that waiting for the key will not help.
    auto r = bob->decrypt_room_event(kRoom, room_event(encrypt("x"), kAlice, "$w"));
    ASSERT_FALSE(r);
    EXPECT_EQ(mx::crypto_error_of(r.error()), CryptoError::Withheld);
}

// Bob comes back from an older copy of his store: Alice's next Olm message cannot be decrypted.
// Bob opens a new session and sends an m.dummy over it, and Alice's next room key gets through.
TEST(CryptoMachineOlm, WedgedSessionIsReplacedAndAnnounced) {
    mx::FakeClock clock;
    KeyRelay relay;
    std::vector<CryptoRecord> old_bob;
    auto alice = make(kAlice, "ALICEDEV", clock);
    auto bob = make(kBob, "BOBDEV", clock, &old_bob);
    relay.pump(*alice);
    relay.pump(*bob);
    // The copy ends here, after Bob's keys were uploaded and before he received anything from
    // Alice. It therefore holds his one-time keys but no Olm session with her.
    for (auto& c : bob->take_changes()) old_bob.push_back(std::move(c));
    std::vector<std::string> members{kAlice, kBob};
    relay.send(*alice, relay.prepare_room(*alice, kRoom, members));
    bob->update_tracked_users(members);
    relay.pump(*bob);
    ASSERT_TRUE(relay.sync(*bob));
    // Bob answers over the session Alice opened, so Alice's later messages are no longer pre-key.
    relay.send(*bob, *bob->share_room_key(kRoom, members, {}));
    ASSERT_TRUE(relay.sync(*alice));

    // The old copy still holds the one-time key Alice used, so a pre-key message from her could
    // open a session again. It is Bob's answer above, which moved her on to normal messages, that
    // makes the next one unreadable.
    auto older = CryptoMachine::load(kBob, "BOBDEV", old_bob, clock);
    ASSERT_TRUE(older);
    bob = std::move(*older);
    bob->update_tracked_users(members);
    relay.pump(*bob);
    // Without the discard Alice would consider Bob's device served and send nothing. A new session
    // forces another room key, which goes over the broken Olm session.
    alice->discard_room_key(kRoom);
    relay.send(*alice, *alice->share_room_key(kRoom, members, {}));
    auto wedged = relay.sync(*bob);
    ASSERT_TRUE(wedged);
    ASSERT_EQ(wedged->failures.size(), 1u);
    EXPECT_TRUE(wedged->new_room_keys.empty());

    auto claim = bob->get_missing_sessions(members);
    ASSERT_TRUE(claim);
    relay.send(*bob, {*claim});
    auto dummy = bob->outgoing_requests();
    // Uses any_of because the queue may hold other requests too. The m.dummy type is inside the
    // encryption, so from outside it can be recognised just as an m.room.encrypted message.
    ASSERT_TRUE(std::any_of(dummy.begin(), dummy.end(), [](const auto& r) {
        auto* td = std::get_if<mx::crypto::ToDevice>(&r.body);
        return td && td->event_type == "m.room.encrypted";
    }));
    relay.send(*bob, dummy);
    auto got_dummy = relay.sync(*alice);
    ASSERT_TRUE(got_dummy);
    EXPECT_TRUE(got_dummy->failures.empty());
    // Alice now has the old session and the one the dummy opened. She keeps both, and the final
    // part shows that she picks the one Bob can read.
    EXPECT_EQ(alice->olm_session_count(bob->identity_keys().curve25519), 2u);

    alice->discard_room_key(kRoom);
    relay.send(*alice, *alice->share_room_key(kRoom, members, {}));
    auto healed = relay.sync(*bob);
    ASSERT_TRUE(healed);
    EXPECT_TRUE(healed->failures.empty());
    EXPECT_EQ(healed->new_room_keys.size(), 1u);
}

// When the server says our fallback key was used, a new one is uploaded; the old one still opens
// sessions for an hour (messages may be under way) and is forgotten after that.
TEST(CryptoMachineKeys, UsedFallbackKeyIsReplacedAndTheOldOneForgottenAfterAnHour) {
    mx::FakeClock clock;
    KeyRelay relay;
    auto bob = make(kBob, "BOBDEV", clock);
    relay.pump(*bob);
    auto& bob_dev = relay.users[kBob]["BOBDEV"];
    // With no one-time keys left, a claim at the server would fall through to the fallback key,
    // the situation this test is about.
    bob_dev.otks.clear();
    // A copy, not a reference: the relay's entry is overwritten by the new upload, and the old key
    // is needed afterwards.
    auto old_fallback = bob_dev.fallback;

    mx::crypto::SyncInput used;
    used.one_time_key_counts["signed_curve25519"] = 50;
    // An empty list means that the server holds no unused fallback key, so Bob's has been used.
    // That is different from leaving the field unset, which the later sync does. The count of 50
    // rules out a shortage of one-time keys as a second cause.
    used.unused_fallback_key_types = std::vector<std::string>{};
    ASSERT_TRUE(bob->receive_sync_changes(used));
    relay.pump(*bob);
    EXPECT_NE(bob_dev.fallback.first, old_fallback.first);
    EXPECT_EQ(bob_dev.fallback.second["fallback"], true);

    // A sender that claimed the old fallback key before the swap.
    auto send_with_old_key = [&](const std::string& device) {
        auto sender = make(kAlice, device, clock);
        relay.pump(*sender);
        std::vector<std::string> members{kAlice, kBob};
        sender->update_tracked_users(members);
        relay.pump(*sender);
        auto claim = sender->get_missing_sessions(members);
        EXPECT_TRUE(claim);
        json answer{{"one_time_keys", {{kBob, {{"BOBDEV", {{old_fallback.first, old_fallback.second}}}}}}}};
        EXPECT_TRUE(sender->mark_request_as_sent(claim->id, answer));
        relay.send(*sender, *sender->share_room_key(kRoom, members, {}));
        bob->update_tracked_users(members);
        relay.pump(*bob);
        return relay.sync(*bob);
    };
    auto within_the_hour = send_with_old_key("EARLY");
    ASSERT_TRUE(within_the_hour);
    EXPECT_TRUE(within_the_hour->failures.empty());
    EXPECT_EQ(within_the_hour->new_room_keys.size(), 1u);

    // One millisecond more than the hour of 3600000. The sync that follows runs after the clock
    // has moved and before the late sender writes, so Bob has passed the limit when the message
    // arrives.
    clock.advance(3600 * 1000 + 1);
    ASSERT_TRUE(bob->receive_sync_changes(mx::crypto::SyncInput{}));
    auto later = send_with_old_key("LATE");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->failures.size(), 1u);
    EXPECT_TRUE(later->new_room_keys.empty());
}

// Each check on a decrypted Olm payload, failing alone, drops the message and keeps nothing; the
// unchanged payload passes. A sound Olm message with a malformed room key keeps its session (the
// sender's ratchet moved on) but no key.
TEST(CryptoMachineOlm, EveryPayloadCheckFailingAloneIsRefused) {
    mx::FakeClock clock;
    KeyRelay relay;
    auto bob = make(kBob, "BOBDEV", clock);
    relay.pump(*bob);
    const std::string eve = "@eve:example.org";
    // The test holds Eve's account itself instead of using a CryptoMachine, so it can sign,
    // encrypt and send payloads that a machine would not build.
    auto account = mx::olm::OlmAccount::create();
    auto ids = account->identity_keys();
    auto key_id = *mx::KeyId::make("ed25519", "EVEDEV");
    auto signer = [&](std::string_view c) { return account->sign(c); };
    json keys{{"user_id", eve},
              {"device_id", "EVEDEV"},
              {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
              {"keys", {{"curve25519:EVEDEV", ids.curve25519}, {"ed25519:EVEDEV", ids.ed25519}}}};
    keys = *mx::sign_json(keys, eve, key_id, signer);
    // Eve's device is published with a valid signature, so an unknown sender cannot be the reason
    // for a refusal and the row's edit is what decides.
    relay.users[eve]["EVEDEV"].keys = keys;
    bob->update_tracked_users(std::vector<std::string>{eve});
    relay.pump(*bob);
    bob->take_changes();

    // Creates a new Megolm session per call. With a repeated session id a key might be ignored as
    // already known instead of being judged by its payload.
    auto room_key = [&] {
        auto out = mx::olm::MegolmOutbound::create();
        return json{{"algorithm", "m.megolm.v1.aes-sha2"},
                    {"room_id", kRoom},
                    {"session_id", out->session_id()},
                    {"session_key", std::string(out->session_key()->view())}};
    };
    auto valid = [&] {
        return json{{"type", "m.room_key"},
                    {"content", room_key()},
                    {"sender", eve},
                    {"recipient", kBob},
                    {"recipient_keys", {{"ed25519", bob->identity_keys().ed25519}}},
                    {"keys", {{"ed25519", ids.ed25519}}}};
    };
    auto forged_keys = keys;
    // Changes the content after signing, so the signature no longer covers it. Putting Bob's key
    // there also makes the device claim a key that is not the one Eve encrypts with.
    forged_keys["keys"]["ed25519:EVEDEV"] = bob->identity_keys().ed25519;
    struct Row {
        const char* name;
        std::function<void(json&)> edit;
        bool accepted;
        bool keeps_session;
    } rows[] = {
        {"unchanged", [](json&) {}, true, true},
        {"sender", [](json& p) { p["sender"] = "@mallory:example.org"; }, false, false},
        {"recipient", [](json& p) { p["recipient"] = "@carol:example.org"; }, false, false},
        {"recipient key", [&](json& p) { p["recipient_keys"]["ed25519"] = ids.ed25519; }, false, false},
        {"claimed sender key", [&](json& p) { p["keys"]["ed25519"] = bob->identity_keys().ed25519; }, false, false},
        {"no sender key", [](json& p) { p.erase("keys"); }, false, false},
        {"forged device keys", [&](json& p) { p["sender_device_keys"] = forged_keys; }, false, false},
        {"room key without room", [](json& p) { p["content"].erase("room_id"); }, false, true},
    };
    for (const auto& row : rows) {
        json payload = valid();
        row.edit(payload);
        auto claim = relay.handle(
            eve, "EVEDEV", mx::crypto::KeysClaim{json{{"one_time_keys", {{kBob, {{"BOBDEV", "signed_curve25519"}}}}}}});
        // A new one-time key per row makes each message open a session of its own. A row that is
        // refused can then be seen to leave none behind, whatever earlier rows kept.
        auto otk = claim["one_time_keys"][kBob]["BOBDEV"].begin().value()["key"].get<std::string>();
        auto session = mx::olm::OlmSession::create_outbound(*account, bob->identity_keys().curve25519, otk);
        auto msg = session->encrypt(payload.dump());
        mx::crypto::SyncInput in;
        in.to_device = json::array({json{
            {"sender", eve},
            {"type", "m.room.encrypted"},
            {"content",
             {{"algorithm", "m.olm.v1.curve25519-aes-sha2"},
              {"sender_key", ids.curve25519},
              {"ciphertext", {{bob->identity_keys().curve25519, {{"type", msg->type}, {"body", msg->body}}}}}}}}});
        auto r = bob->receive_sync_changes(in);
        ASSERT_TRUE(r) << row.name;
        EXPECT_EQ(r->new_room_keys.size(), row.accepted ? 1u : 0u) << row.name;
        EXPECT_EQ(r->failures.size(), row.accepted ? 0u : 1u) << row.name;
        auto changes = bob->take_changes();
        bool stored_key = std::any_of(changes.begin(), changes.end(),
                                      [](const auto& c) { return c.kind == "megolm_in"; });
        EXPECT_EQ(stored_key, row.accepted) << row.name;
        // Rows that keep their session do have changes to store, so for them just the absence of a
        // "megolm_in" record is checked. For the others nothing at all may be pending.
        if (!row.keeps_session) {
            EXPECT_TRUE(changes.empty()) << row.name;
        }
    }
    // Two rows keep a session: the unchanged payload and the room key without a room. A higher
    // count would mean that a refused sender check had left one.
    EXPECT_EQ(bob->olm_session_count(ids.curve25519), 2u);
}

// A device without any claimable key gets one m.no_olm notice instead of the room key.
TEST_F(TwoPeople, DeviceWithoutKeysGetsNoOlmNotice) {
    // Removes both sources a claim can draw on. Clearing the one-time keys alone would still leave
    // the fallback key, and an Olm session could be opened with it.
    relay.users[kBob]["BOBDEV"].otks.clear();
    relay.users[kBob]["BOBDEV"].fallback = {};
    auto reqs = relay.prepare_room(*alice, kRoom, {kAlice, kBob});
    // One request means that the notice is sent alone, with no encrypted room key beside it.
    ASSERT_EQ(reqs.size(), 1u);
    auto& td = std::get<mx::crypto::ToDevice>(reqs[0].body);
    EXPECT_EQ(td.event_type, "m.room_key.withheld");
    EXPECT_EQ(td.messages[kBob]["BOBDEV"]["code"], "m.no_olm");
    std::vector<std::string> members{kAlice, kBob};
    // The same session is shared again, and the device has already had its notice. Alice must
    // remember this, or she would repeat it with each share.
    auto again = alice->share_room_key(kRoom, members, {});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
}

TEST(EncryptionSettings, FromRoomStateWithDefaultsForMissingOrBadValues) {
    struct Row {
        const char* name;
        json content;
        std::int64_t ms;
        std::int64_t msgs;
    } rows[] = {
        {"given", json{{"rotation_period_ms", 1000}, {"rotation_period_msgs", 5}}, 1000, 5},
        {"missing", json::object(), 604800000, 100},
        {"wrong types", json{{"rotation_period_ms", "1000"}, {"rotation_period_msgs", json::array()}}, 604800000, 100},
        {"not positive", json{{"rotation_period_ms", 0}, {"rotation_period_msgs", -3}}, 604800000, 100},
        {"not an object", json("x"), 604800000, 100},
    };
    for (const auto& row : rows) {
        // A bad value falls back to its default of 604800000 ms, which is 7 days, or 100 messages.
        // The string "1000" is not converted to a number, and zero or negative limits are not
        // taken over, since a session would then be due for rotation at once.
        auto s = EncryptionSettings::from_state(row.content, "joined");
        EXPECT_EQ(s.rotation_period_ms, row.ms) << row.name;
        EXPECT_EQ(s.rotation_period_msgs, row.msgs) << row.name;
        EXPECT_EQ(s.history_visibility, "joined") << row.name;
    }
}

TEST(CryptoMachineStore, RestartKeepsSessionsAndRepeatsUnsentRequestsUnchanged) {
    mx::FakeClock clock;
    KeyRelay relay;
    std::vector<CryptoRecord> alice_store, bob_store;
    auto alice = make(kAlice, "ALICEDEV", clock, &alice_store);
    auto bob = make(kBob, "BOBDEV", clock, &bob_store);
    // Applies changes as a database would. A record replaces the stored one with the same kind and
    // id, and one without a value just deletes it, so the store holds at most one record per kind
    // and id of a change it has applied.
    auto persist = [](CryptoMachine& m, std::vector<CryptoRecord>& store) {
        for (auto& c : m.take_changes()) {
            std::erase_if(store, [&](const CryptoRecord& r) { return r.kind == c.kind && r.id == c.id; });
            if (c.value) store.push_back(std::move(c));
        }
    };
    // Alice's first upload is built and persisted, then she "crashes" before sending it.
    auto first = alice->outgoing_requests();
    persist(*alice, alice_store);
    auto reloaded = CryptoMachine::load(kAlice, "ALICEDEV", alice_store, clock);
    ASSERT_TRUE(reloaded) << reloaded.error().display();
    alice = std::move(*reloaded);
    auto second = alice->outgoing_requests();
    ASSERT_EQ(first.size(), second.size());
    // The server may have received the first upload before the crash, so the repeat has to carry
    // the same keys under the same ids and not newly made ones.
    EXPECT_EQ(std::get<mx::crypto::KeysUpload>(first[0].body).body["one_time_keys"],
              std::get<mx::crypto::KeysUpload>(second[0].body).body["one_time_keys"]);
    relay.send(*alice, second);
    persist(*alice, alice_store);
    relay.pump(*bob);
    persist(*bob, bob_store);

    auto reqs = relay.prepare_room(*alice, kRoom, {kAlice, kBob});
    persist(*alice, alice_store);
    // Crash before the room key went out: the stored request comes back with its transaction id.
    alice = std::move(*CryptoMachine::load(kAlice, "ALICEDEV", alice_store, clock));
    auto resent = alice->outgoing_requests();
    ASSERT_EQ(resent.size(), reqs.size());
    // The homeserver recognises a repeated to-device request by its transaction id. Keeping the id
    // across the restart prevents a second delivery if the first request did get through.
    EXPECT_EQ(std::get<mx::crypto::ToDevice>(resent[0].body).txn_id,
              std::get<mx::crypto::ToDevice>(reqs[0].body).txn_id);
    relay.send(*alice, resent);
    persist(*alice, alice_store);

    bob->update_tracked_users(std::vector<std::string>{kAlice});
    relay.pump(*bob);
    ASSERT_TRUE(relay.sync(*bob));
    persist(*bob, bob_store);
    auto event = room_event(*alice->encrypt_room_event(kRoom, "m.room.message", json{{"body", "after restart"}}),
                            kAlice, "$r");
    persist(*alice, alice_store);
    // Bob is reloaded between receiving the key and reading the event, so the room session used
    // here must come from the store.
    bob = std::move(*CryptoMachine::load(kBob, "BOBDEV", bob_store, clock));
    auto dec = bob->decrypt_room_event(kRoom, event);
    ASSERT_TRUE(dec) << dec.error().display();
    EXPECT_EQ(dec->event["content"]["body"], "after restart");
    // The seen index survived too: the same index under another id is still a replay.
    persist(*bob, bob_store);
    bob = std::move(*CryptoMachine::load(kBob, "BOBDEV", bob_store, clock));
    auto replay = event;
    replay["event_id"] = "$r2";
    // Here too Bob has been reloaded, this time after the first decryption was persisted. The
    // index and the event id that used it must have been stored, or the copy under "$r2" would
    // decrypt.
    EXPECT_EQ(mx::crypto_error_of(bob->decrypt_room_event(kRoom, replay).error()), CryptoError::Replay);

    // A store belongs to one device. Loading it under another device id must fail, because its
    // identity keys were made and published for BOBDEV.
    EXPECT_FALSE(CryptoMachine::load(kBob, "OTHERDEV", bob_store, clock));
}

}  // namespace
