// Two verification machines in memory, relaying each other's messages: the whole SAS flow both
// ways, and every way it must end in a cancel with trust left as it was.
#include <gtest/gtest.h>

#include "matrix/client/verification_service.h"
#include "matrix/crypto/olm/account.h"
#include "matrix/crypto/olm/sas.h"
#include "matrix/crypto/verification/verification.h"

namespace {

using namespace mx::crypto;
using mx::json;
namespace cc = cancel_code;

// Milliseconds. The tests pass the time in by hand, so the timeouts and age limits do not depend
// on the real clock.
constexpr std::int64_t kNow = 1'700'000'000'000;

// What one side of a flow is known by. An empty master means that the account has no cross-signing
// set up.
struct Device {
    std::string user;
    std::string device;
    std::string ed25519;
    std::optional<std::string> master;
};

Device make_device(std::string user, std::string device, bool with_master) {
    auto acc = mx::olm::OlmAccount::create();
    Device d{std::move(user), std::move(device), acc->identity_keys().ed25519, std::nullopt};
    // The master key is just the public signing key of a second throwaway account. It has the
    // right form for the MACs, and nothing in these tests needs its private half.
    if (with_master) d.master = mx::olm::OlmAccount::create()->identity_keys().ed25519;
    return d;
}

OwnVerificationKeys own_keys(const Device& d) { return {d.user, d.device, d.ed25519, d.master}; }
PeerIdentity peer_of(const Device& d) {
    // This is the view the other side has of the device: one device id with its key, and the
    // master key if there is one. The list of cross-signing keys repeats the master, because
    // device ids are checked against that list for clashes.
    PeerIdentity p{d.user, {{d.device, d.ed25519}}, d.master, {}};
    if (d.master) p.cross_signing_keys.push_back(*d.master);
    return p;
}

// Two ends of one flow: va belongs to device a, which sent the request, and vb to device b, which
// received it. Both are driven with the same now, so no time passes unless a test adds it in a
// call.
struct Pair {
    Device a, b;
    std::unique_ptr<Verification> va, vb;
    std::int64_t now = kNow;
    std::optional<std::string> room;

    // Moves every pending message across once; `edit` may change or drop (return false) one.
    using Edit = std::function<bool(VerificationMessage&)>;
    // Goes on until a round delivers nothing, so replies to replies are carried too and one call
    // can run several protocol steps. Ten rounds is the cap, in case the two sides never fall
    // silent. The result counts delivered messages only.
    int relay(const Edit& edit = {}) {
        int moved = 0;
        for (int round = 0; round < 10; ++round) {
            int n = 0;
            // A's queue is emptied first, so a reply that B makes to it is picked up in the same
            // round, while A's next answer waits for the following one.
            for (auto [from, to, sender] : {std::tuple{va.get(), vb.get(), &a}, std::tuple{vb.get(), va.get(), &b}}) {
                for (auto& m : from->take_outgoing()) {
                    // take_outgoing has already removed the message from the sender, so one that
                    // the edit rejects is lost for good, as if the network had dropped it.
                    if (edit && !edit(m)) continue;
                    to->receive(m.type, sender->user, m.content, now);
                    ++n;
                }
            }
            moved += n;
            if (n == 0) break;
        }
        return moved;
    }
};

// `b_shows_master`: the master key B's own side holds, other than the one published for the account.
Pair start_pair(bool with_master, std::optional<std::string> room = {},
                std::optional<std::string> b_shows_master = {}) {
    // The tests lean on the smaller id being the requester: AAAA is always a, and
    // BothStartingResolvesToTheSmallerDevice depends on that order.
    Pair p{make_device("@me:example.org", "AAAA", with_master), make_device("@me:example.org", "BBBB", with_master)};
    if (with_master) p.b.master = p.a.master;  // same user, same identity
    p.room = room;
    // In a room the flow is named after the request event, whose id exists only once it is sent.
    // So the transaction id is left empty and no devices are addressed, and request_sent supplies
    // the id later. To-device flows choose their id up front.
    p.va = Verification::request(own_keys(p.a), peer_of(p.b),
                                 room ? std::vector<std::string>{} : std::vector<std::string>{"BBBB"},
                                 room ? "" : "txn-1", p.now, room);
    // Has to come after the request and before vb is made. A has by then taken the published
    // master from peer_of(p.b), while B's own keys, read further down, carry the other one. Set
    // earlier, both sides would agree and the mismatch would vanish.
    if (b_shows_master) p.b.master = b_shows_master;
    auto out = p.va->take_outgoing();
    // EXPECT and not ASSERT here, because ASSERT returns without a value and cannot be used in a
    // function that returns a Pair.
    EXPECT_EQ(out.size(), 1u);
    std::string flow = "txn-1";
    std::int64_t ts = p.now;
    if (room) {
        EXPECT_EQ(out[0].type, "m.room.message");
        flow = "$request-event";
        p.va->request_sent(flow);
    } else {
        EXPECT_EQ(out[0].type, "m.key.verification.request");
        EXPECT_EQ(out[0].to_devices, std::vector<std::string>{"BBBB"});
        // A to-device request carries its own timestamp in the content. For a room request, p.now
        // is passed as the time instead.
        ts = out[0].content["timestamp"].get<std::int64_t>();
    }
    auto vb = Verification::from_request(own_keys(p.b), peer_of(p.a), p.a.user, out[0].content, flow, ts, p.now, room);
    EXPECT_TRUE(vb);
    p.vb = std::move(*vb);
    EXPECT_EQ(p.vb->state(), VerificationState::Requested);
    EXPECT_TRUE(p.vb->accept(p.now));
    // Delivers B's ready to A, so every test that uses this helper begins with the request already
    // answered.
    p.relay();
    EXPECT_EQ(p.va->state(), VerificationState::Ready);
    return p;
}

// Runs SAS to keys-exchanged; `requester_starts` picks who sends start.
void exchange_keys(Pair& p, bool requester_starts) {
    Verification* starter = requester_starts ? p.va.get() : p.vb.get();
    Verification* acceptor = requester_starts ? p.vb.get() : p.va.get();
    // An ASSERT that fails in here leaves only this helper, not the calling test, so callers check
    // the state again afterwards.
    ASSERT_TRUE(starter->start_sas(p.now));
    p.relay();
    ASSERT_EQ(acceptor->state(), VerificationState::SasStarted);
    ASSERT_TRUE(acceptor->accept_sas(p.now));
    // This one call carries the accept, the starter's key and the acceptor's key in turn, since
    // relay keeps going until both queues are empty.
    p.relay();
}

TEST(Verification, SasCompletesBothWaysToDeviceAndInRoom) {
    // Covers both starting sides, both ways of sending, and an account with no master key, where
    // the outcome must carry no master key either.
    struct Case {
        const char* what;
        bool requester_starts;
        bool with_master;
        std::optional<std::string> room;
    } cases[] = {
        {"requester starts", true, true, std::nullopt},
        {"responder starts", false, true, std::nullopt},
        {"no cross-signing", true, false, std::nullopt},
        {"in a room", false, true, std::string("!room:example.org")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p = start_pair(c.with_master, c.room);
        exchange_keys(p, c.requester_starts);
        ASSERT_EQ(p.va->state(), VerificationState::KeysExchanged);
        ASSERT_EQ(p.vb->state(), VerificationState::KeysExchanged);
        ASSERT_TRUE(p.va->emoji() && p.vb->emoji());
        EXPECT_EQ(*p.va->emoji(), *p.vb->emoji());
        EXPECT_EQ(*p.va->decimals(), *p.vb->decimals());

        // One side confirms first: the other's early MAC waits for its own confirmation.
        ASSERT_TRUE(p.vb->confirm(p.now));
        p.relay();
        // B's MAC has arrived, but A must not finish on it: its own user has not yet said that the
        // emoji match.
        EXPECT_EQ(p.va->state(), VerificationState::KeysExchanged);
        ASSERT_TRUE(p.va->confirm(p.now));
        p.relay();
        ASSERT_EQ(p.va->state(), VerificationState::Done) << (p.va->cancel_info() ? p.va->cancel_info()->code : "");
        ASSERT_EQ(p.vb->state(), VerificationState::Done);
        // The outcome names the device and the keys that the MACs covered. Each side must report
        // the other's keys and not its own.
        ASSERT_TRUE(p.va->outcome());
        EXPECT_EQ(p.va->outcome()->device_id, "BBBB");
        EXPECT_EQ(p.va->outcome()->device_ed25519, p.b.ed25519);
        EXPECT_EQ(p.va->outcome()->master_key, p.b.master);
        EXPECT_EQ(p.vb->outcome()->device_ed25519, p.a.ed25519);
        EXPECT_EQ(p.va->emoji(), std::nullopt);  // nothing left to show once done
    }
}

TEST(Verification, MessagesCarryTheFlow) {
    for (bool in_room : {false, true}) {
        Pair p = start_pair(true, in_room ? std::optional<std::string>("!r:example.org") : std::nullopt);
        ASSERT_TRUE(p.va->start_sas(p.now));
        auto out = p.va->take_outgoing();
        // start_pair has emptied the queues, so the one message here is the start. In a room it
        // points back to the request event and is addressed to no device; to-device it repeats the
        // transaction id and goes only to the device that answered.
        ASSERT_EQ(out.size(), 1u);
        if (in_room) {
            EXPECT_EQ(out[0].content["m.relates_to"]["event_id"], "$request-event");
            EXPECT_EQ(out[0].content["m.relates_to"]["rel_type"], "m.reference");
            EXPECT_TRUE(out[0].to_devices.empty());
        } else {
            EXPECT_EQ(out[0].content["transaction_id"], "txn-1");
            EXPECT_EQ(out[0].to_devices, std::vector<std::string>{"BBBB"});
        }
    }
}

// Each case makes the flow fail at one step; both sides must end cancelled with no outcome.
TEST(Verification, EveryFailureCancelsWithItsCodeAndLeavesTrustAlone) {
    // A real public key from another SAS session, so it is refused because it breaks the
    // commitment and not because it is badly formed.
    auto other_key = mx::olm::OlmSas::create()->public_key();
    // Messages to AAAA come from B, so the edits touch one direction only and A must be the side
    // that notices. Without an act, both users confirm and the altered MAC is met then. Adding a
    // key id without updating the MAC over the key list has to fail as well.
    struct Case {
        const char* what;
        Pair::Edit edit;                 // applied while relaying after keys were sent
        std::function<void(Pair&)> act;  // instead of both confirming
        const char* code;
        bool requester_detects;
    } cases[] = {
        {"acceptor's key replaced",
         [&](VerificationMessage& m) {
             if (m.type == "m.key.verification.key" && m.content.contains("key") &&
                 m.to_devices == std::vector<std::string>{"AAAA"})
                 m.content["key"] = other_key;
             return true;
         },
         nullptr, cc::kMismatchedCommitment, true},
        {"device MAC altered",
         [](VerificationMessage& m) {
             if (m.type == "m.key.verification.mac" && m.to_devices == std::vector<std::string>{"AAAA"})
                 m.content["mac"]["ed25519:BBBB"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
             return true;
         },
         nullptr, cc::kKeyMismatch, true},
        {"key list MAC altered",
         [](VerificationMessage& m) {
             if (m.type == "m.key.verification.mac" && m.to_devices == std::vector<std::string>{"AAAA"})
                 m.content["keys"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
             return true;
         },
         nullptr, cc::kKeyMismatch, true},
        {"MAC for a key nobody published",
         [](VerificationMessage& m) {
             if (m.type == "m.key.verification.mac" && m.to_devices == std::vector<std::string>{"AAAA"}) {
                 json macs = m.content["mac"];
                 macs["ed25519:OTHER"] = macs["ed25519:BBBB"];
                 m.content["mac"] = macs;
             }
             return true;
         },
         nullptr, cc::kKeyMismatch, true},
        {"user says the emoji differ", nullptr, [](Pair& p) { p.vb->mismatch(); }, cc::kMismatchedSas, false},
        {"user cancels", nullptr, [](Pair& p) { p.va->cancel(); }, cc::kUser, true},
        {"time runs out", nullptr, [](Pair& p) { p.va->tick(p.now + kVerificationTimeoutMs); }, cc::kTimeout, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p = start_pair(true);
        ASSERT_TRUE(p.va->start_sas(p.now));
        p.relay();
        ASSERT_TRUE(p.vb->accept_sas(p.now));
        // The replaced key takes effect in this relay. The altered MACs take effect only in the
        // one further down, after both sides have confirmed.
        p.relay(c.edit);
        if (c.act) {
            c.act(p);
        } else if (p.va->state() == VerificationState::KeysExchanged) {
            // Reached only if the keys went through. In the replaced-key case A has already
            // cancelled, and confirming would fail the test for the wrong reason.
            ASSERT_TRUE(p.vb->confirm(p.now));
            ASSERT_TRUE(p.va->confirm(p.now));
        }
        p.relay(c.edit);
        Verification* detector = c.requester_detects ? p.va.get() : p.vb.get();
        Verification* other = c.requester_detects ? p.vb.get() : p.va.get();
        ASSERT_EQ(detector->state(), VerificationState::Cancelled);
        EXPECT_EQ(detector->cancel_info()->code, c.code);
        // Both ends store the same code, but only the one that found the problem is marked as
        // having cancelled. The other learned it from the cancel message.
        EXPECT_TRUE(detector->cancel_info()->cancelled_by_us);
        ASSERT_EQ(other->state(), VerificationState::Cancelled);
        EXPECT_EQ(other->cancel_info()->code, c.code);
        EXPECT_FALSE(other->cancel_info()->cancelled_by_us);
        EXPECT_FALSE(detector->outcome());
        // The other side may have verified A's good MAC before the cancel came, so it may hold an
        // outcome. What must never occur is an outcome together with is_done, and callers need
        // both before they trust anything.
        EXPECT_FALSE(other->outcome() && other->is_done());
        EXPECT_FALSE(detector->emoji());
        // Nothing more happens after a cancel.
        EXPECT_FALSE(detector->confirm(p.now));
        // Zero messages moved: the refused confirm left nothing in either queue.
        EXPECT_EQ(p.relay(), 0);
    }
}

// A device of our account whose MAC covers a master key other than the published one (a stale or
// hostile device) is refused: the emoji match, yet its MAC is for a key we cannot trust, so the flow
// ends in a cancel with no outcome that could trust or cross-sign anything.
TEST(Verification, AnOwnDeviceShowingAnotherMasterKeyEndsWithoutTrust) {
    struct Case {
        const char* what;
        std::optional<std::string> room;
        bool requester_starts;
    } cases[] = {
        {"to-device, we start", std::nullopt, true},
        {"to-device, they start", std::nullopt, false},
        {"in a room", std::string("!room:example.org"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stale = mx::olm::OlmAccount::create()->identity_keys().ed25519;
        Pair p = start_pair(true, c.room, stale);
        // Guards the setup. If the two masters were equal, the flow would simply succeed and the
        // test would prove nothing.
        ASSERT_NE(p.a.master, p.b.master);
        exchange_keys(p, c.requester_starts);
        ASSERT_EQ(p.va->state(), VerificationState::KeysExchanged);
        ASSERT_TRUE(p.va->emoji() && p.vb->emoji());
        // The emoji come from the exchanged SAS keys and the ids of the flow, not from the master
        // key, so the users see no difference. Only the MACs can reveal it.
        EXPECT_EQ(*p.va->emoji(), *p.vb->emoji());
        ASSERT_TRUE(p.vb->confirm(p.now));
        ASSERT_TRUE(p.va->confirm(p.now));
        p.relay();
        ASSERT_EQ(p.va->state(), VerificationState::Cancelled);
        // A compares the MAC with the master key published for the account, so it is A that
        // cancels. B is cancelled by the message it receives and must not count as done either.
        EXPECT_EQ(p.va->cancel_info()->code, cc::kKeyMismatch);
        EXPECT_TRUE(p.va->cancel_info()->cancelled_by_us);
        EXPECT_FALSE(p.va->outcome());
        EXPECT_FALSE(p.va->is_done());
        EXPECT_EQ(p.vb->state(), VerificationState::Cancelled);
        EXPECT_FALSE(p.vb->is_done());
    }
}

TEST(Verification, UnexpectedAndUnknownMessages) {
    // Each message reaches A right after ready, when a start is the only step that could move the
    // flow on. Steps out of order or unknown get the unexpected-message code. A start is expected
    // here, so one offering nothing A can use gets the unknown-method code instead.
    struct Case {
        const char* what;
        std::string type;
        json content;
        const char* code;
    } cases[] = {
        {"key before accept", "m.key.verification.key", {{"key", "abc"}}, cc::kUnexpectedMessage},
        {"mac before keys", "m.key.verification.mac", {{"mac", {{"a", "b"}}}, {"keys", "x"}}, cc::kUnexpectedMessage},
        {"old key agreement only",
         "m.key.verification.start",
         {{"from_device", "BBBB"},
          {"method", "m.sas.v1"},
          {"key_agreement_protocols", {"curve25519"}},
          {"hashes", {"sha256"}},
          {"message_authentication_codes", {"hkdf-hmac-sha256.v2"}},
          {"short_authentication_string", {"decimal"}}},
         cc::kUnknownMethod},
        {"other method",
         "m.key.verification.start",
         {{"from_device", "BBBB"}, {"method", "m.qr_code.scan.v1"}},
         cc::kUnknownMethod},
        {"unknown step", "m.key.verification.dance", json::object(), cc::kUnexpectedMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p = start_pair(true);
        p.va->receive(c.type, p.b.user, c.content, p.now);
        ASSERT_EQ(p.va->state(), VerificationState::Cancelled);
        EXPECT_EQ(p.va->cancel_info()->code, c.code);
        auto out = p.va->take_outgoing();
        // Exactly one cancel with the same code must go out, so that the peer ends its side too
        // instead of waiting for the timeout.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].type, "m.key.verification.cancel");
        EXPECT_EQ(out[0].content["code"], c.code);
    }
}

TEST(Verification, StrangersAndOtherDevicesAreIgnored) {
    Pair p = start_pair(true);
    ASSERT_TRUE(p.vb->start_sas(p.now));
    auto start = p.vb->take_outgoing().at(0);
    // From another user, and from a device other than the one that answered: no effect.
    p.va->receive(start.type, "@mallory:example.org", start.content, p.now);
    json other_device = start.content;
    other_device["from_device"] = "CCCC";
    p.va->receive(start.type, p.b.user, other_device, p.now);
    EXPECT_EQ(p.va->state(), VerificationState::Ready);
    // Not even a cancel may go out: if it did, anyone able to send a message could end a flow they
    // have no part in.
    EXPECT_TRUE(p.va->take_outgoing().empty());
    // The same start, now from the right user and device, still works. This shows that the two
    // ignored messages used up nothing in the flow.
    p.va->receive(start.type, p.b.user, start.content, p.now);
    EXPECT_EQ(p.va->state(), VerificationState::SasStarted);
}

TEST(Verification, IncomingRequestChecks) {
    Device me = make_device("@me:example.org", "AAAA", true);
    Device them = make_device("@me:example.org", "BBBB", true);
    // Only the content, the timestamp and the sender vary; the receiving device and the current
    // time stay fixed, so each refusal comes from the one value changed.
    auto request = [&](json content, std::int64_t ts, std::string sender = "@me:example.org") {
        return Verification::from_request(own_keys(me), peer_of(them), sender, content, "t", ts, kNow);
    };
    json good = {{"from_device", "BBBB"}, {"methods", {"m.sas.v1"}}, {"transaction_id", "t"}};
    // Nine minutes old is accepted and eleven is not. Ahead of our clock less is allowed: six
    // minutes is already refused.
    EXPECT_TRUE(request(good, kNow - 9 * 60 * 1000));
    EXPECT_FALSE(request(good, kNow - 11 * 60 * 1000));  // stale
    EXPECT_FALSE(request(good, kNow + 6 * 60 * 1000));   // from the future
    EXPECT_FALSE(request(good, kNow, "@mallory:example.org"));
    json own_device = good;
    // A request that names the receiving device itself as its sender is refused, since a device
    // cannot verify itself.
    own_device["from_device"] = "AAAA";
    EXPECT_FALSE(request(own_device, kNow));
    json no_sas = good;
    no_sas["methods"] = json::array({"m.qr_code.show.v1"});
    EXPECT_FALSE(request(no_sas, kNow));
    // Missing or numeric from_device: both must be refused cleanly, because nothing else in the
    // content says which device to answer.
    EXPECT_FALSE(request(json{{"methods", {"m.sas.v1"}}}, kNow));
    EXPECT_FALSE(request(json{{"from_device", 5}, {"methods", {"m.sas.v1"}}}, kNow));

    // A device id equal to one of the user's cross-signing keys cannot be verified.
    PeerIdentity clash = peer_of(them);
    // MACs are filed under names such as "ed25519:BBBB". If a cross-signing key had the same text
    // as the device id, one name could mean either key.
    clash.cross_signing_keys.push_back("BBBB");
    auto v = Verification::from_request(own_keys(me), clash, them.user, good, "t", kNow, kNow);
    // Unlike the refusals above, this returns a verification, already cancelled and carrying a
    // code, so there is a reason that can be reported.
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)->state(), VerificationState::Cancelled);
    EXPECT_EQ((*v)->cancel_info()->code, cc::kKeyMismatch);
}

TEST(Verification, OtherAskedDevicesLearnOfTheAnswer) {
    Device a = make_device("@me:example.org", "AAAA", true);
    Device b = make_device("@me:example.org", "BBBB", true);
    auto v = Verification::request(own_keys(a), peer_of(b), {"BBBB", "CCCC", "DDDD"}, "t", kNow);
    // Throws the request messages away, so that the queue read further down holds only what the
    // ready caused.
    v->take_outgoing();
    v->receive("m.key.verification.ready", b.user,
               json{{"from_device", "EEEE"}, {"methods", {"m.sas.v1"}}, {"transaction_id", "t"}}, kNow);
    EXPECT_EQ(v->state(), VerificationState::Created);  // not asked
    v->receive("m.key.verification.ready", b.user,
               json{{"from_device", "BBBB"}, {"methods", {"m.sas.v1"}}, {"transaction_id", "t"}}, kNow);
    EXPECT_EQ(v->state(), VerificationState::Ready);
    EXPECT_EQ(v->other_device(), "BBBB");
    auto out = v->take_outgoing();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].content["code"], cc::kAccepted);
    // The device that answered is left out, as a cancel would end the flow it has just joined. The
    // other two are told that the request was accepted elsewhere and can stop asking.
    EXPECT_EQ(out[0].to_devices, (std::vector<std::string>{"CCCC", "DDDD"}));
}

TEST(Verification, BothStartingResolvesToTheSmallerDevice) {
    Pair p = start_pair(true);
    ASSERT_TRUE(p.va->start_sas(p.now));
    // Both starts are queued before either side has seen the other's, which is what happens when
    // both users press the button at the same moment.
    ASSERT_TRUE(p.vb->start_sas(p.now));
    p.relay();
    // AAAA < BBBB: A's start wins, B becomes the acceptor.
    EXPECT_EQ(p.va->state(), VerificationState::SasCreated);
    ASSERT_EQ(p.vb->state(), VerificationState::SasStarted);
    ASSERT_TRUE(p.vb->accept_sas(p.now));
    p.relay();
    ASSERT_EQ(p.va->state(), VerificationState::KeysExchanged);
    EXPECT_EQ(*p.va->emoji(), *p.vb->emoji());
}

TEST(Verification, DecimalOnlyWhenThePeerHasNoEmoji) {
    Pair p = start_pair(true);
    ASSERT_TRUE(p.vb->start_sas(p.now));
    auto start = p.vb->take_outgoing().at(0);
    // Changed on the way, so that A sees a peer offering only decimals. The accept has to narrow
    // its answer to what both sides support.
    start.content["short_authentication_string"] = json::array({"decimal"});
    p.va->receive(start.type, p.b.user, start.content, p.now);
    ASSERT_TRUE(p.va->accept_sas(p.now));
    // The flow stops here on purpose. A's commitment covers the altered start while B still holds
    // the one it sent, so the later commitment check would not match.
    auto accept = p.va->take_outgoing().at(0);
    EXPECT_EQ(accept.content["short_authentication_string"], json::array({"decimal"}));
}

TEST(Verification, UnknownTransactionReply) {
    // A step for a flow we do not know gets a cancel with the sender's own transaction id, so the
    // peer can tell which flow is over.
    auto reply = unknown_transaction_reply("m.key.verification.key", "@x:example.org",
                                           json{{"transaction_id", "zzz"}, {"key", "k"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->content["code"], cc::kUnknownTransaction);
    EXPECT_EQ(reply->content["transaction_id"], "zzz");
    EXPECT_FALSE(
        unknown_transaction_reply("m.key.verification.start", "@x:example.org", json{{"transaction_id", "z"}}));
    // Answering a cancel with a cancel could have two devices that both lack the flow replying to
    // each other without end.
    EXPECT_FALSE(
        unknown_transaction_reply("m.key.verification.cancel", "@x:example.org", json{{"transaction_id", "z"}}));
}

// A peer that stops answering ends the flow at whichever step it stopped: waiting for it to accept
// the request, for its key, or for its MAC. Nothing happens a moment before the time-out; at it the
// waiting side cancels with m.timeout, tells the peer, and the reason is the one the dialog shows.
TEST(Verification, APeerThatStopsAnsweringTimesOutAtEachStep) {
    // Each reach function builds its own Pair and leaves A waiting at a different step, so the
    // same checks below serve all three.
    struct Case {
        const char* step;
        std::function<Pair()> reach;  // the requester waits for the peer from here on
    };
    const std::vector<Case> cases = {
        {"waiting for the request to be accepted",
         [] {
             // Put together by hand because start_pair goes on until the request is answered, and
             // here it must stay open. vb stays null, so this Pair cannot be relayed.
             Pair p{make_device("@me:example.org", "AAAA", true), make_device("@me:example.org", "BBBB", true)};
             p.b.master = p.a.master;
             p.va = Verification::request(own_keys(p.a), peer_of(p.b), {"BBBB"}, "txn-1", p.now);
             (void)p.va->take_outgoing();  // the request goes out and is never answered
             return p;
         }},
        {"waiting for the peer's key",
         [] {
             Pair p = start_pair(true);
             EXPECT_TRUE(p.va->start_sas(p.now));
             p.relay();
             EXPECT_TRUE(p.vb->accept_sas(p.now));
             // The accept arrives, our key goes out; the peer's key never comes back.
             p.relay([](VerificationMessage& m) {
                 // Drops only the key addressed to A. A's own key to B still passes, so B carries
                 // on and A alone is left short.
                 return m.type != "m.key.verification.key" || m.to_devices != std::vector<std::string>{"AAAA"};
             });
             // This state means that the accept has come but the peer's key has not, so the flow
             // did stop at the intended step.
             EXPECT_EQ(p.va->state(), VerificationState::SasAccepted);
             return p;
         }},
        {"waiting for the peer's MAC",
         [] {
             Pair p = start_pair(true);
             exchange_keys(p, true);
             EXPECT_EQ(p.va->state(), VerificationState::KeysExchanged);
             EXPECT_TRUE(p.va->confirm(p.now));
             (void)p.va->take_outgoing();  // our MAC goes out; the peer never confirms
             EXPECT_EQ(p.va->state(), VerificationState::Confirmed);
             return p;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        Pair p = c.reach();
        // Remembered because it differs from case to case: Created, SasAccepted or Confirmed.
        const VerificationState waiting = p.va->state();
        // Every step above ran at p.now, so the limit falls at exactly p.now plus the timeout. One
        // millisecond less must change nothing, and the exact value must already cancel.
        p.va->tick(p.now + kVerificationTimeoutMs - 1);
        EXPECT_EQ(p.va->state(), waiting);
        EXPECT_TRUE(p.va->take_outgoing().empty());

        p.va->tick(p.now + kVerificationTimeoutMs);
        ASSERT_EQ(p.va->state(), VerificationState::Cancelled);
        EXPECT_EQ(p.va->cancel_info()->code, cc::kTimeout);
        EXPECT_EQ(p.va->cancel_info()->reason, "The verification timed out");
        EXPECT_TRUE(p.va->cancel_info()->cancelled_by_us);
        EXPECT_FALSE(p.va->outcome());
        const auto out = p.va->take_outgoing();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].type, "m.key.verification.cancel");
        EXPECT_EQ(out[0].content["code"], cc::kTimeout);
        // The cancel goes to the peer in each case, including the first, where BBBB was asked but
        // had not yet answered.
        EXPECT_EQ(out[0].to_devices, std::vector<std::string>{"BBBB"});
    }
}

// The service trusts our master key after a flow with one of our devices only when the MAC'd key is
// the one published for the account now: the flow's own check compared it with the key known when
// the flow began, which a reset of the account's keys may have replaced since.
TEST(OwnMasterToTrust, OnlyTheMasterKeyPublishedNowOfOurOwnAccount) {
    // Here macd is the master key the flow's MAC covered, published is the account's key at
    // present, and trusted is the expected answer, empty when nothing may be trusted.
    struct Case {
        const char* name;
        std::string user;
        std::optional<std::string> macd;
        std::optional<std::string> published;
        std::optional<std::string> trusted;
    };
    const std::vector<Case> cases = {
        {"ours, the same key", "@me:x", "M1", "M1", "M1"},
        {"ours, replaced since the flow began", "@me:x", "M1", "M2", std::nullopt},
        {"ours, no published key", "@me:x", "M1", std::nullopt, std::nullopt},
        {"ours, no key MAC'd", "@me:x", std::nullopt, "M1", std::nullopt},
        {"another user's flow", "@other:x", "M1", "M1", std::nullopt},
    };
    for (const auto& c : cases) {
        const VerificationOutcome result{c.user, "DEV", "ed", c.macd};
        // Both the user and the key have to match. With M1 in the MAC and M2 published now, the
        // result is empty and not M2, since no MAC ever covered M2. A key missing on either side
        // also gives nothing.
        EXPECT_EQ(mx::own_master_to_trust(result, "@me:x", c.published), c.trusted) << c.name;
    }
}

}  // namespace
