/*
 * Builds the room list's record for one room and passes list changes on. build_room_entry picks
 * the preview line first, from the message still being sent or else from the latest event, and
 * then copies names, counts and flags from the room info. Both preview paths go through the same
 * parser and text function, so an echo reads like the event it will become. The last two functions
 * carry edits of a list of such records from the sending side to the copy.
 */
#include "content/room_entry.h"

#include <type_traits>

#include "content/event_texts.h"
#include "core/outside_text.h"
#include "matrix/client/timeline_build.h"

namespace kivo::content {

namespace {

using json = nlohmann::ordered_json;

std::uint64_t time_of(std::int64_t ts) { return ts < 0 ? 0 : static_cast<std::uint64_t>(ts); }

// Treats an empty string like an absent one, so callers can fall back with value_or.
std::optional<std::string> non_empty(const std::optional<std::string>& s) {
    if (s && !s->empty()) return s;
    return std::nullopt;
}

// "Anna Smith" gives "Anna". Without a space find returns npos and the whole name is kept, as with
// a user id.
std::string first_word(const std::string& name) { return name.substr(0, name.find(' ')); }

bool is_message_like(const mx::TimelineItemContent& c) {
    return std::holds_alternative<mx::MsgLike>(c) || std::holds_alternative<mx::LiveLocation>(c);
}

bool is_call(const mx::TimelineItemContent& c) {
    return std::holds_alternative<mx::CallInvite>(c) || std::holds_alternative<mx::CallNotify>(c);
}

}  // namespace

RoomNotifyMode notify_mode_of(const std::optional<mx::RoomNotificationMode>& mode) {
    if (!mode) return RoomNotifyMode::Default;
    switch (*mode) {
        case mx::RoomNotificationMode::AllMessages: return RoomNotifyMode::AllMessages;
        case mx::RoomNotificationMode::MentionsAndKeywordsOnly: return RoomNotifyMode::MentionsOnly;
        case mx::RoomNotificationMode::Mute: return RoomNotifyMode::Muted;
    }
    // Reached only by a value outside the enumerators.
    return RoomNotifyMode::Default;
}

LatestPreview latest_event_preview(const mx::LatestEvent& latest, bool is_direct) {
    LatestPreview out;
    // An alternative not handled here leaves the text empty and the time absent, so the room has
    // no last activity.
    if (const auto* remote = std::get_if<mx::latest::Remote>(&latest)) {
        out.time = time_of(remote->ts);
        // The library keeps the raw event; its own parser gives the same content kinds as the timeline.
        const mx::TimelineItemContent content = mx::parse_content(remote->event);
        out.is_call = is_call(content);
        // The previous content tells a pin from an unpin, as in the timeline's line.
        const std::string text = event_preview_text(content, prev_content_of(remote->event));
        // Tested first, so the user's own events get this prefix in direct chats and for calls
        // too.
        if (remote->is_own) {
            out.text = "Вы: " + text;
        } else if (is_direct || !is_message_like(content)) {
            // In a direct chat the name would add nothing, and events that are not message-like,
            // calls among them, stand without one.
            out.text = text;
        } else {
            const std::string name = non_empty(remote->sender_profile.display_name).value_or(remote->sender);
            // A right-to-left name first would turn the whole line right-to-left.
            out.text = unicode::isolate_outside_text(first_word(name)) + ": " + text;
        }
    } else if (const auto* invite = std::get_if<mx::latest::RemoteInvite>(&latest)) {
        out.time = time_of(invite->ts);
        // Falls back from the inviter's name to the user id, then to an empty string.
        out.text = "Приглашение от " +
                   unicode::isolate_outside_text(non_empty(invite->inviter_profile.display_name)
                                                     .value_or(invite->inviter.value_or(std::string())));
    }
    return out;
}

LatestPreview local_echo_preview(const mx::LocalEcho& echo) {
    // parse_content takes an event, so the echo's type and content are put in that shape; no
    // sender is given, and the prefix below is fixed because an echo is the user's own.
    const json event = {{"type", echo.event_type}, {"content", echo.content}};
    const mx::TimelineItemContent content = mx::parse_content(event);
    return {"Вы: " + event_preview_text(content), time_of(echo.created_ts), is_call(content)};
}

RoomEntry build_room_entry(const mx::RoomInfo& room, const mx::LocalEcho* sending) {
    RoomEntry e;
    e.is_direct = room.is_direct;
    const mx::Hero* hero = room.heroes.empty() ? nullptr : &room.heroes.front();

    // A message in the queue hides the latest event, and its creation time also becomes the room's
    // last activity.
    LatestPreview latest = sending ? local_echo_preview(*sending)
                                   : latest_event_preview(room.latest_event, e.is_direct);
    e.last_activity = latest.time;
    e.preview = std::move(latest.text);
    e.latest_is_call = latest.is_call;

    // The room id is the last resort, so a room without any name still shows something.
    if (!room.display_name.text.empty()) e.name = room.display_name.text;
    else if (!room.name.empty()) e.name = room.name;
    else e.name = room.room_id;

    // A room without its own picture borrows the first hero's, but only in a direct chat; in a
    // group that would show one member as the whole room.
    if (auto avatar = non_empty(room.avatar_url)) e.avatar_url = SharedString(*avatar);
    else if (e.is_direct && hero)
        if (auto hero_avatar = non_empty(hero->avatar_url)) e.avatar_url = SharedString(*hero_avatar);

    if (room.topic) e.topic = SharedString(*room.topic);
    e.is_pinned = room.is_favourite;
    e.is_low_priority = room.is_low_priority;
    e.is_encrypted = room.is_encrypted();
    e.is_invite = room.state == mx::RoomState::Invited;
    e.is_marked_unread = room.is_marked_unread;
    e.has_active_call = !room.active_call_participants.empty();
    e.unread_messages = room.unread.messages;
    e.unread_notifications = room.unread.notifications;
    e.unread_mentions = room.unread.mentions;
    e.member_count = room.joined_members_count;
    e.notify_mode = notify_mode_of(room.user_defined_notification_mode);
    e.room_id = room.room_id;
    // Without heroes the field stays absent even for a direct chat, so readers must not infer it
    // from is_direct.
    if (e.is_direct && hero) e.dm_user_id = SharedString(hero->user_id);
    return e;
}

ListSplice<RoomEntry> map_room_list_diff(std::size_t& tracked_length, const mx::VectorDiff<RoomEntry>& change) {
    // The entries are already built, so each is passed on unchanged. tracked_length is taken by
    // reference and carries over between calls: changes must be mapped one by one, in order, with
    // the same counter.
    return map_list_diff<RoomEntry>(tracked_length, change, [](const RoomEntry& e) { return e; });
}

bool apply_room_entry_diff(const ListSplice<RoomEntry>& splice, std::vector<RoomEntry>& rooms) {
    // The result must be checked: after false the list is still the old one and later edits would
    // build on the wrong state.
    return apply_list_splice(splice, rooms);
}

}  // namespace kivo::content
