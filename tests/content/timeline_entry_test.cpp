/*
 * Checks how timeline items become displayable entries and how diffs over lists of those items
 * become splices. Most tests wrap an event in a library item, map it with the own user id and
 * compare one string made from the result, so a table row states both the kind of entry and its
 * exact sentence. The diff test passes one running length through several mappings, each of which
 * updates it, so its steps must stay in order. The last test takes its items from the library's
 * own builder, so the mapping is also tried on items that were not put together by hand.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "content/timeline_entry.h"
#include "event_fixtures.h"

using namespace kivo::content;
using namespace fixtures;

namespace {

// Passed to every mapping as the own user. The senders spelled out below are other people, so the
// sentences expected for them are the ones about somebody else.
const std::string me = "@me:example.org";
using E = TimelineEntry;

// Builds the item as if the library had delivered it. An event without an id gets "$e", and the
// parsed id is dereferenced at once, so a case that sets its own event_id must use one that
// parses.
mx::TimelineItem event_item(json event, std::optional<std::string> display_name = std::nullopt) {
    mx::EventItem item;
    item.event_id = event.value("event_id", "$e");
    item.id = *mx::EventId::parse(*item.event_id);
    item.sender = event.value("sender", "");
    // No name leaves the profile default-constructed, while an empty string still gives a Ready
    // profile with an empty name. The "call notify, empty name" case needs that difference.
    if (display_name) item.sender_profile = {mx::ProfileDetails::Kind::Ready, display_name, false, {}};
    item.content = parse(event);
    // The move comes last because the id, the sender and the parsed content are all read from the
    // event first.
    item.original_json = std::move(event);
    // The fixed unique id lets the tables check that it reaches the entry whatever the event was.
    return {"id-1", std::move(item)};
}

// "name|text" for a state line, else the kind's name.
std::string show(const TimelineEntry& e) {
    // The branches must be if constexpr: the lambda is instantiated for every alternative, and
    // name and text need not exist outside a state line. The final else takes whatever is not
    // listed, so a new kind would print as "start" until it gets a branch.
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, E::StateLine>) return k.name.str() + "|" + k.text.str();
            else if constexpr (std::is_same_v<K, E::Hidden>) return "hidden";
            else if constexpr (std::is_same_v<K, E::Message>) return "message";
            else if constexpr (std::is_same_v<K, E::DaySeparator>) return "day " + std::to_string(k.time);
            else if constexpr (std::is_same_v<K, E::UnreadMarker>) return "unread";
            else return "start";
        },
        e.kind);
}

// Sender is who acted and who is the member acted upon. The two together decide the wording: a
// leave after a join reads as leaving when they are equal and as a kick when they differ.
json member(const std::string& sender, const std::string& who, json content, json prev = nullptr) {
    return member_event(sender, who, std::move(content), std::move(prev));
}

TEST(TimelineEntry, VirtualItems) {
    using V = mx::VirtualItem;
    // The divider's time is expected back to the last digit, so the mapping must not round it to a
    // day or to seconds.
    EXPECT_EQ(show(map_timeline_item(mx::TimelineItem{"d", V{V::Kind::DateDivider, 1700000000123}}, me)),
              "day 1700000000123");
    EXPECT_EQ(show(map_timeline_item(mx::TimelineItem{"r", V{V::Kind::ReadMarker, 0}}, me)), "unread");
    EXPECT_EQ(show(map_timeline_item(mx::TimelineItem{"s", V{V::Kind::TimelineStart, 0}}, me)), "start");
    // Even a default-constructed virtual item keeps its id, which does not depend on the kind.
    EXPECT_EQ(map_timeline_item(mx::TimelineItem{"d", V{}}, me).id, "d");
}

// Membership sentences depend on three things: the previous membership, the new one, and whether
// the sender is the member. For example, invite to leave is a rejection when sent by anna and a
// revocation when sent by mod.
TEST(TimelineEntry, EventLines) {
    const std::string anna = "@anna:example.org", mod = "@mod:example.org";
    const json join = {{"membership", "join"}}, leave = {{"membership", "leave"}}, invite = {{"membership", "invite"}},
               knock = {{"membership", "knock"}}, ban = {{"membership", "ban"}};
    // Takes the content by value, so the shared join, leave and other templates stay without a
    // name for the next case.
    auto named = [](json c, const char* name) {
        c["displayname"] = name;
        return c;
    };
    struct Case {
        const char* what;
        json event;
        // The name in the sender's profile, which is separate from any displayname inside the
        // event. Unset means no profile was filled in.
        std::optional<std::string> sender_name;
        std::string shown;
    };
    // For membership lines the name comes from the new content, then the previous content, then
    // the user id; the first row shows "Иван" although the profile says "Анна". An empty
    // displayname counts as a name and leaves nothing before the bar, whereas an empty profile
    // name on a call falls back to the user id. A rename shows the old name before the bar and the
    // new one in the text. Inserted names sit between U+2068 and U+2069, which keep right-to-left
    // text from reordering the sentence around it.
    const std::vector<Case> cases = {
        {"join", member(anna, anna, named(join, "Иван")), "Анна", "Иван|вступил(а) в комнату"},
        {"join, name from previous content",
         member(anna, anna, join, named(invite, "Иван")),
         {},
         "Иван|вступил(а) в комнату"},
        {"join with an empty name", member(anna, anna, named(join, "")), {}, "|вступил(а) в комнату"},
        {"join without names", member(anna, anna, join), {}, "@anna:example.org|вступил(а) в комнату"},
        {"left", member(anna, anna, leave, named(join, "Анна")), {}, "Анна|покинул(а) комнату"},
        {"kick names the member", member(mod, anna, leave, named(join, "Анна")), "Модератор", "Анна|исключён(а)"},
        {"ban", member(mod, anna, ban, named(invite, "Анна")), {}, "Анна|заблокирован(а)"},
        {"kick and ban", member(mod, anna, ban, named(join, "Анна")), {}, "Анна|заблокирован(а)"},
        {"unban", member(mod, anna, leave, named(ban, "Анна")), {}, "Анна|разблокирован(а)"},
        {"invited", member(mod, anna, named(invite, "Анна")), {}, "Анна|приглашён(а)"},
        {"invitation accepted", member(anna, anna, named(join, "Анна"), invite), {}, "Анна|вступил(а) в комнату"},
        {"invitation rejected", member(anna, anna, leave, named(invite, "Анна")), {}, "Анна|отклонил(а) приглашение"},
        {"invitation revoked", member(mod, anna, leave, named(invite, "Анна")), {}, "Анна|— приглашение отозвано"},
        {"knocked", member(anna, anna, named(knock, "Анна")), {}, "Анна|просит доступ"},
        {"knock accepted", member(mod, anna, named(invite, "Анна"), knock), {}, "Анна|— запрос на вступление одобрен"},
        {"knock denied", member(mod, anna, leave, named(knock, "Анна")), {}, "Анна|— запрос на вступление отклонён"},
        {"knock retracted",
         member(anna, anna, leave, named(knock, "Анна")),
         {},
         "Анна|— запрос на вступление отклонён"},
        {"membership error", member(anna, anna, {{"displayname", "Анна"}}), {}, "hidden"},
        {"no change", member(anna, anna, named(invite, "Анна"), invite), {}, "hidden"},
        {"display name change",
         member(anna, anna, named(join, "Анна П"), named(join, "Анна")),
         {},
         "Анна|теперь \u2068Анна П\u2069"},
        {"first display name", member(anna, anna, named(join, "Анна"), join), {}, "hidden"},
        {"removed display name", member(anna, anna, join, named(join, "Анна")), {}, "hidden"},
        {"avatar only", member(anna, anna, {{"membership", "join"}, {"avatar_url", "mxc://a/b"}}, join), {}, "hidden"},
        {"room name", state_event("m.room.name", {{"name", "Проект"}}), "Анна",
         "Анна|переименовал(а) комнату в «\u2068Проект\u2069»"},
        {"unpin with previous content",
         state_event("m.room.pinned_events", {{"pinned", {"$a"}}}, {{"pinned", {"$a", "$b"}}}), "Анна",
         "Анна|открепил(а) сообщение"},
        {"first pin", state_event("m.room.pinned_events", {{"pinned", {"$a"}}}), "Анна", "Анна|закрепил(а) сообщение"},
        {"create", state_event("m.room.create", json::object()), {}, "@anna:example.org|создал(а) комнату"},
        {"no sentence", state_event("m.room.join_rules", {{"join_rule", "invite"}}), "Анна", "hidden"},
        {"call invite", event("m.call.invite", {{"call_id", "c"}}), "Анна", "Анна|начал(а) звонок"},
        {"call notify, empty name", event("m.call.notify", json::object()), "", "@anna:example.org|начал(а) звонок"},
        {"failed to parse", message_event({{"msgtype", 1}}), "Анна", "hidden"},
        {"state failed to parse", state_event("m.room.member", "nope"), "Анна", "hidden"},
        {"message", message_event({{"msgtype", "m.text"}, {"body", "x"}}), "Анна", "message"},
        {"live location", state_event("m.beacon_info", {{"live", true}}, nullptr, anna, anna), {}, "message"},
    };
    for (const auto& c : cases) {
        TimelineEntry e = map_timeline_item(event_item(c.event, c.sender_name), me);
        EXPECT_EQ(show(e), c.shown) << c.what;
        // Checked for hidden rows too: they still occupy a place in the list and need their
        // identity.
        EXPECT_EQ(e.id, "id-1") << c.what;
    }
}

// Lines about the room name the sender as they were called when they sent it, as membership lines
// do; a message keeps the profile's name.
TEST(TimelineEntry, StateLinesNameTheSenderAsTheyWereThen) {
    struct Case {
        const char* what;
        json event;
        std::string shown;
    };
    // The profile below says "Лена Новикова", so "Лена Смирнова" in a result can only have come
    // from the name kept with the event.
    const std::vector<Case> cases = {
        {"room name", state_event("m.room.name", {{"name", "Проект"}}),
         "Лена Смирнова|переименовал(а) комнату в «\u2068Проект\u2069»"},
        {"call", event("m.call.invite", {{"call_id", "c"}}), "Лена Смирнова|начал(а) звонок"},
        {"message", message_event({{"msgtype", "m.text"}, {"body", "x"}}), "message"},
    };
    for (const auto& c : cases) {
        mx::TimelineItem item = event_item(c.event, "Лена Новикова");
        // Set on the finished item because event_item fills in only the current profile.
        std::get<mx::EventItem>(item.kind).sender_name_then = "Лена Смирнова";
        TimelineEntry e = map_timeline_item(item, me);
        EXPECT_EQ(show(e), c.shown) << c.what;
        // Only the message row gets here, since show prints no name for messages and the choice of
        // profile name has to be read from the record itself.
        if (const auto* m = std::get_if<E::Message>(&e.kind)) EXPECT_EQ(m->entry->sender_name.str(), "Лена Новикова");
    }
}

// A copy of a row shares its immutable record (copies cost a count, not the message); a new version
// of the row is a new record and leaves the first one's copies as they were.
TEST(TimelineEntry, MessageCarriesTheSenderNameAndCopiesShareTheRecord) {
    TimelineEntry e = map_timeline_item(event_item(message_event({{"msgtype", "m.text"}, {"body", "привет"}}), "Анна"),
                                        me);
    const auto& m = std::get<E::Message>(e.kind);
    // Stops the test on an empty pointer, as the following lines dereference it.
    ASSERT_TRUE(m.entry);
    EXPECT_EQ(m.entry->sender_name, "Анна");
    EXPECT_EQ(std::get<MessageContent::Text>(m.entry->content.kind).body->text, "привет");

    TimelineEntry copy = e;
    const auto& c = std::get<E::Message>(copy.kind);
    // Compares addresses, not contents: equal contents would also pass if copying the entry
    // duplicated the record.
    EXPECT_EQ(c.entry.get(), m.entry.get());
    static_assert(std::is_const_v<std::remove_reference_t<decltype(*c.entry)>>, "records are never changed in place");

    // Plain auto drops the const and makes a separate record, which is the way to alter a row. Its
    // body is still the same shared pointer, as the last comparison of this block relies on.
    auto changed = *c.entry;
    changed.sender_name = "Борис";
    // Replaces the record held by copy only. The reference m points into e, so it goes on reading
    // the first version.
    copy.kind = E::Message(std::move(changed));
    EXPECT_EQ(std::get<E::Message>(copy.kind).entry->sender_name, "Борис");
    EXPECT_EQ(m.entry->sender_name, "Анна");
    // The rendered body stays shared by the new version too.
    EXPECT_EQ(std::get<MessageContent::Text>(std::get<E::Message>(copy.kind).entry->content.kind).body,
              std::get<MessageContent::Text>(m.entry->content.kind).body);

    // With no profile name available, the message shows the sender's user id rather than an empty
    // name.
    TimelineEntry unloaded = map_timeline_item(event_item(message_event({{"msgtype", "m.text"}, {"body", "x"}})), me);
    EXPECT_EQ(std::get<E::Message>(unloaded.kind).entry->sender_name, "@anna:example.org");
}

TEST(TimelineDiff, MapsItemsAndTracksTheLength) {
    using D = mx::VectorDiff<mx::TimelineItemPtr>;
    using V = mx::VirtualItem;
    // Every item is the same read marker, so the ids alone tell which entry landed where.
    auto item = [](const char* id) {
        return std::make_shared<const mx::TimelineItem>(mx::TimelineItem{id, V{V::Kind::ReadMarker, 0}});
    };
    // Stands for a list that already holds ten rows. An append carries no position, so the mapping
    // has to take it from this count.
    std::size_t tracked = 10;
    auto splice = map_timeline_diff(tracked, D::append({item("a"), item("b"), item("c")}), me);
    const auto& s = std::get<ListSplice<TimelineEntry>::Splice>(splice.edit);
    // Start equal to end is an empty range, meaning pure insertion: three entries go in at 10 and
    // the count becomes 13.
    EXPECT_EQ(s.start, 10u);
    EXPECT_EQ(s.end, 10u);
    ASSERT_EQ(s.entries.size(), 3u);
    EXPECT_EQ(s.entries[2].id, "c");
    EXPECT_EQ(tracked, 13u);

    auto set = map_timeline_diff(tracked, D::set(3, item("x")), me);
    const auto& ss = std::get<ListSplice<TimelineEntry>::Splice>(set.edit);
    // A set replaces the half-open range from 3 to 4 with one entry, so the length stays 13.
    EXPECT_EQ(ss.start, 3u);
    EXPECT_EQ(ss.end, 4u);
    EXPECT_EQ(tracked, 13u);

    auto reset = map_timeline_diff(tracked, D::reset({item("r"), nullptr}), me);
    // The null item still yields an entry. Dropping it would shift later positions away from those
    // the library uses in its next diffs.
    EXPECT_EQ(std::get<ListSplice<TimelineEntry>::Reset>(reset.edit).entries.size(), 2u);
    EXPECT_EQ(tracked, 2u);
}

// Items built by the library's own timeline builder from a window of events.
TEST(TimelineDiff, ItemsFromTheLibraryTimelineBuilder) {
    const std::vector<json> events = {
        member("@anna:example.org", "@anna:example.org", {{"membership", "join"}, {"displayname", "Анна"}}),
        message_event({{"msgtype", "m.text"}, {"body", "привет"}}),
    };
    std::vector<json> numbered = events;
    // Gives each event its own id and a rising time, "$0" at 1000 and "$1" at 1001.
    for (std::size_t i = 0; i < numbered.size(); ++i) {
        numbered[i]["event_id"] = "$" + std::to_string(i);
        numbered[i]["origin_server_ts"] = 1000 + i;
    }
    // Holds pointers into numbered, which must therefore stay alive and unresized until the items
    // are built.
    std::vector<const json*> window;
    for (const auto& e : numbered) window.push_back(&e);
    mx::TimelineContext ctx;
    ctx.room_id = "!r:example.org";
    ctx.own_user_id = me;
    // Deliberately differs from the "Анна" in the join event, so the expected line proves that the
    // name came from the event and not from this profile.
    ctx.profile = [](const std::string&) {
        return mx::ProfileDetails{mx::ProfileDetails::Kind::Ready, "Анна Петрова", false, {}};
    };
    // Puts all events on one day, so a single divider is expected, carrying the first event's time
    // of 1000.
    ctx.day_of = [](std::int64_t) { return std::int64_t{1}; };
    auto built = mx::build_timeline_items(window, {}, {}, ctx);
    std::vector<std::string> shown;
    for (auto& b : built) {
        // The builder returns the key beside the item, while the mapping takes the entry's id from
        // the item, so it is copied over first.
        b.item.unique_id = b.key;
        shown.push_back(show(map_timeline_item(b.item, me)));
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"day 1000", "Анна|вступил(а) в комнату", "message"}));
}

}  // namespace
