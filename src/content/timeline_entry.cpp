/*
 * Turns items of the library's timeline into display records. map_timeline_diff hands
 * map_list_diff the pointer overload of map_timeline_item as its conversion; that overload passes
 * non-null items on to the reference one, which settles dividers and markers itself and leaves
 * events to event_kind. There the type held by the content variant decides between a message, a
 * state line and Hidden. The only state carried from call to call is the caller's tracked_length.
 */
#include "content/timeline_entry.h"

#include "content/event_texts.h"
#include "core/outside_text.h"
#include "core/unicode.h"

namespace kivo::content {

namespace {

using json = nlohmann::ordered_json;
using E = TimelineEntry;

std::string sender_name_of(const mx::EventItem& item) {
    const auto& p = item.sender_profile;
    // A line about the room names its sender as they were called then, as a membership line does.
    if (!std::holds_alternative<mx::MsgLike>(item.content) && !std::holds_alternative<mx::LiveLocation>(item.content) &&
        item.sender_name_then)
        return *item.sender_name_then;
    // Must come before the name is dereferenced below: a profile that is not ready, or a missing
    // or empty name, falls back to the user id.
    if (p.kind != mx::ProfileDetails::Kind::Ready || !p.display_name || p.display_name->empty()) return item.sender;
    // A name another member of the room also has is told apart by the user id, so a member who
    // renamed themselves "Alice" does not pass for Alice.
    if (p.display_name_ambiguous) return *p.display_name + " (" + item.sender + ")";
    return *p.display_name;
}

// Points into item.original_json rather than copying, so the result must not outlive the item.
// Null when any level is absent or not an object.
const json* prev_content_of(const mx::EventItem& item) {
    if (!item.original_json.is_object()) return nullptr;
    auto u = item.original_json.find("unsigned");
    if (u == item.original_json.end() || !u->is_object()) return nullptr;
    auto prev = u->find("prev_content");
    return prev != u->end() && prev->is_object() ? &*prev : nullptr;
}

E::StateLine line(std::string name, std::string text) {
    return {SharedString(std::move(name)), SharedString(std::move(text))};
}

decltype(E::kind) event_kind(const mx::EventItem& item, std::string_view own_user_id) {
    const mx::TimelineItemContent& content = item.content;
    if (std::holds_alternative<mx::MsgLike>(content) || std::holds_alternative<mx::LiveLocation>(content))
        return E::Message{build_message_entry(item, content, sender_name_of(item), own_user_id)};
    // The sentence is made with an empty name and trimmed, because StateLine holds the name
    // separately.
    if (const auto* m = std::get_if<mx::MembershipChange>(&content)) {
        using K = mx::MembershipChangeKind;
        if (m->change == K::None || m->change == K::Error || m->change == K::NotImplemented) return E::Hidden{};
        // The affected member, not the sender: a kick names who was removed.
        return line(member_name(*m), unicode::trim_white_space(membership_change_text("", m->change)));
    }
    if (const auto* p = std::get_if<mx::ProfileChange>(&content)) {
        const auto& c = p->displayname_change;
        // Only a change from one name to a different one is shown. A first name, a removed name or
        // a profile change without a name part gives Hidden.
        if (!c || !c->old_value || !c->new_value || *c->old_value == *c->new_value) return E::Hidden{};
        return line(*c->old_value, "теперь " + unicode::isolate_outside_text(*c->new_value));
    }
    // The earlier content may be null here; an event that yields no sentence becomes Hidden.
    if (const auto* s = std::get_if<mx::OtherState>(&content)) {
        auto sentence = state_event_sentence(*s, prev_content_of(item));
        if (!sentence) return E::Hidden{};
        return line(sender_name_of(item), std::move(*sentence));
    }
    if (std::holds_alternative<mx::CallInvite>(content) || std::holds_alternative<mx::CallNotify>(content))
        return line(sender_name_of(item), "начал(а) звонок");
    return E::Hidden{};  // content the library failed to parse
}

}  // namespace

// An item that is not virtual must hold an event, since event() is dereferenced without a check.
TimelineEntry map_timeline_item(const mx::TimelineItem& item, std::string_view own_user_id) {
    TimelineEntry e;
    e.id = item.unique_id;
    if (const auto* v = item.virtual_item()) {
        switch (v->kind) {
            case mx::VirtualItem::Kind::DateDivider:
                // Clamped before the cast: -1 would otherwise wrap to 18446744073709551615 ms.
                e.kind = E::DaySeparator{v->ts < 0 ? 0 : static_cast<std::uint64_t>(v->ts)};
                break;
            case mx::VirtualItem::Kind::ReadMarker: e.kind = E::UnreadMarker{}; break;
            case mx::VirtualItem::Kind::TimelineStart: e.kind = E::HistoryStart{}; break;
        }
        return e;
    }
    e.kind = event_kind(*item.event(), own_user_id);
    return e;
}

TimelineEntry map_timeline_item(const mx::TimelineItemPtr& item, std::string_view own_user_id) {
    // A null item still takes up a row, with an empty id, so later positions do not shift.
    if (!item) return TimelineEntry{{}, E::Hidden{}};
    return map_timeline_item(*item, own_user_id);
}

ListSplice<TimelineEntry> map_timeline_diff(std::size_t& tracked_length,
                                            const mx::VectorDiff<mx::TimelineItemPtr>& change,
                                            std::string_view own_user_id) {
    return map_list_diff<TimelineEntry>(
        tracked_length, change, [&](const mx::TimelineItemPtr& item) { return map_timeline_item(item, own_user_id); });
}

}  // namespace kivo::content
