/*
 * Feeds hand-built timelines, oldest event first, to compute_unread together with a context of
 * receipts, ignored users and server counts, and compares the returned counts. The builders make
 * single events, the table varies the context over one fixed timeline, and the later tests vary
 * the timeline or the server count between calls.
 */
#include <gtest/gtest.h>

#include "matrix/core/unread.h"

namespace mx {
namespace {

const UserId kMe = *UserId::parse("@me:example.org");

// The push actions are set by hand and not derived from the type, so an event that should not
// notify, such as a reaction, must pass false itself.
UnreadEvent ev(std::string id, std::string sender, std::string type = "m.room.message", bool notify = true,
               bool highlight = false, json content = json{{"msgtype", "m.text"}, {"body", "x"}}) {
    UnreadEvent e;
    e.event = {{"event_id", std::move(id)},
               {"sender", std::move(sender)},
               {"type", std::move(type)},
               {"content", std::move(content)}};
    e.actions.notify = notify;
    e.actions.highlight = highlight;
    return e;
}

// Notify stays true on purpose of the count: only the redaction itself can keep this event from
// being counted.
UnreadEvent redacted(std::string id, std::string sender) {
    auto e = ev(std::move(id), std::move(sender), "m.room.message", true, false, json::object());
    e.event["unsigned"] = {{"redacted_because", {{"type", "m.room.redaction"}}}};
    return e;
}

TEST(Unread, Table) {
    const std::string bob = "@bob:example.org";
    const std::string eve = "@eve:example.org";
    // Position in this list decides what is newer than an anchor; the ids are just labels for
    // receipts to point at.
    const std::vector<UnreadEvent> chain = {
        ev("$1", bob),
        ev("$2", bob),
        ev("$3", "@me:example.org"),
        ev("$4", bob),
        ev("$5", bob, "m.room.message", true, true),  // mention
        ev("$6", eve),                                // ignored in some cases
        ev("$7", bob, "m.room.message", false, false,
           json{{"body", "* x"}, {"m.relates_to", {{"rel_type", "m.replace"}}}}),  // edit: never counted
        redacted("$8", bob),
        ev("$9", bob, "m.reaction", false),
        ev("$10", bob, "m.sticker"),
        ev("$11", bob, "m.poll.start"),
        ev("$12", bob, "m.call.invite"),
        ev("$13", bob, "m.room.encrypted"),  // not decrypted yet
        ev("$14", bob, "m.room.member", false),
    };
    struct Case {
        std::string name;
        UnreadContext ctx;
        UnreadCounts expected;
    };
    // The defaults are set before f runs, so a case can override them, as the unencrypted one
    // does.
    auto ctx = [](auto&& f) {
        UnreadContext c;
        c.own_user_id = kMe;
        c.encrypted_room = true;
        f(c);
        return c;
    };
    const std::vector<Case> cases = {
        // Our own message $3 is the anchor: $4,$5,$6,$10,$11,$12,$13 count.
        {"own event anchors", ctx([](auto&) {}), {7, 7, 1, false}},
        {"older receipt loses to own event", ctx([](auto& c) { c.read_receipt = "$2"; }), {7, 7, 1, false}},
        {"newer public receipt", ctx([](auto& c) { c.read_receipt = "$10"; }), {3, 3, 0, false}},
        {"newer private receipt",
         ctx([](auto& c) {
             // The receipt further along wins: after $12 only $13 counts, whereas $4 as anchor
             // would give 6.
             c.read_receipt = "$4";
             c.private_read_receipt = "$12";
         }),
         {1, 1, 0, false}},
        {"ignored sender", ctx([](auto& c) { c.ignored_users.insert("@eve:example.org"); }), {6, 6, 1, false}},
        {"read to the end", ctx([](auto& c) { c.read_receipt = "$14"; }), {0, 0, 0, false}},
        {"unencrypted room takes server counts",
         ctx([](auto& c) {
             // Messages are still counted from the timeline, giving 7, but the other two numbers
             // come from the server, so the highlight on $5 does not show.
             c.encrypted_room = false;
             c.server_notification_count = 2;
             c.server_highlight_count = 0;
         }),
         {7, 2, 0, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compute_unread(chain, c.ctx), c.expected);
    }
}

TEST(Unread, GappyAnchorCountsFromOldestKnown) {
    const std::vector<UnreadEvent> chain = {ev("$a", "@bob:example.org"), ev("$b", "@bob:example.org")};
    UnreadContext c;
    c.own_user_id = kMe;
    c.encrypted_room = true;
    // Neither this id nor an own event is in the timeline, so there is no anchor: both events
    // count and the result is marked as a lower bound.
    c.read_receipt = "$long_ago";
    auto counts = compute_unread(chain, c);
    EXPECT_EQ(counts, (UnreadCounts{2, 2, 0, true}));
    // The server knows more happened in the gap.
    c.server_notification_count = 9;
    counts = compute_unread(chain, c);
    EXPECT_EQ(counts.messages, 9u);
    EXPECT_TRUE(counts.lower_bound);
}

TEST(Unread, LateDecryptionIsReEvaluated) {
    UnreadContext c;
    c.own_user_id = kMe;
    c.encrypted_room = true;
    c.read_receipt = "$0";
    // $0 is the read anchor, leaving $1 as the only candidate. Replacing it in place under the
    // same id must change the result on the next call.
    std::vector<UnreadEvent> chain = {ev("$0", "@bob:example.org"),
                                      ev("$1", "@bob:example.org", "m.room.encrypted", true, false)};
    EXPECT_EQ(compute_unread(chain, c), (UnreadCounts{1, 1, 0, false}));
    // Decrypted into a reaction: no longer an unread message.
    chain[1] = ev("$1", "@bob:example.org", "m.reaction", false);
    EXPECT_EQ(compute_unread(chain, c), (UnreadCounts{0, 0, 0, false}));
    // Decrypted into a message that mentions us.
    chain[1] = ev("$1", "@bob:example.org", "m.room.message", true, true);
    EXPECT_EQ(compute_unread(chain, c), (UnreadCounts{1, 1, 1, false}));
}

}  // namespace
}  // namespace mx
