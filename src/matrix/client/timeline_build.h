#pragma once
// Pure construction of timeline items from events: content kinds, aggregations (edits,
// reactions, redactions, polls, receipts), reply details and the virtual items. The Timeline
// feeds it its window of events and turns the result into list changes.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "matrix/client/power_levels.h"
#include "matrix/client/timeline_item.h"

namespace mx {

// bool(event as the timeline sees it, room version): whether the event gets an item.
using EventFilter = std::function<bool(const json& event, std::string_view room_version)>;

// Hides reactions, redactions, edits, poll responses and ends, verification and call signalling,
// and member events that change nothing.
bool default_event_filter(const json& event, std::string_view room_version);

// A message waiting in (or just sent by) the room's send queue.
struct LocalEcho {
    std::string transaction_id;
    std::string event_type;
    json content = json::object();
    EventSendState state;
    std::int64_t created_ts = 0;
    std::optional<std::string> local_file;  // an attachment not uploaded yet
};

struct ReceiptPosition {
    std::string event_id;
    std::optional<std::int64_t> ts;
};

// What decryption made of an encrypted event: its sender device, or why it failed.
struct EventDecryptionState {
    std::optional<UnableToDecrypt> utd;
    EventEncryption info;
};

struct TimelineContext {
    std::string room_id;
    std::string own_user_id;
    std::string room_version = "1";
    PowerLevels power_levels;
    // Sender profile from the members the room knows.
    std::function<ProfileDetails(const std::string& user_id)> profile;
    EventFilter filter = default_event_filter;
    std::optional<std::string> fully_read;
    std::map<std::string, ReceiptPosition> receipts;  // user -> newest receipt
    bool track_read_receipts = true;
    bool at_start = false;  // back-pagination reached the room's creation
    // Local calendar day of a time in ms (days since the epoch in the local zone).
    std::function<std::int64_t(std::int64_t)> day_of;
    // An event known outside the window (the event cache), for reply details.
    std::function<std::optional<json>(const std::string& event_id)> find_event;
    // Details fetched on demand, by replied event id.
    const std::map<std::string, InReplyTo>* fetched_replies = nullptr;
    // Encrypted events by id (none for plain events).
    std::function<std::optional<EventDecryptionState>(const std::string& event_id)> decryption;
    // The sender's name at each event as the whole window tells it, for builds of a part of it
    // (none: worked out from the events given).
    std::shared_ptr<const std::unordered_map<std::string, std::string>> names_then;
};

// Each event's sender name at the time, by event id, where the member events among `events`
// (oldest first) tell it: the name set by the sender's last member event before it, else the one
// their first member event replaced (the user id when they had none).
std::unordered_map<std::string, std::string> sender_names_then(std::span<const json* const> events);

struct BuiltItem {
    std::string key;                   // "$event", "txn:<id>", "day:<n>[:k]", "readmarker", "start"
    std::optional<std::string> alias;  // an echo key this item takes over ("txn:<id>")
    TimelineItem item;                 // unique_id left empty
};

// Whether this item, after the fully-read event, shows the read marker: someone else's event
// that is not a member joining, leaving or changing their profile.
bool marks_unread(const EventItem& item);

// `events`: the window, oldest first (hidden events included). `relations`: events outside the
// window that may relate to events in it (they only feed aggregations).
std::vector<BuiltItem> build_timeline_items(std::span<const json* const> events, std::span<const json* const> relations,
                                            std::span<const LocalEcho> echoes, const TimelineContext& ctx);

// The event id an event relates to (m.relates_to.event_id) and the relation type.
struct Relation {
    std::string rel_type;
    std::string event_id;
};
std::optional<Relation> relation_of(const json& event);
// The event a redaction removes ("redacts" in content, else top level).
std::optional<std::string> redacts_of(const json& event);
bool is_poll_start_type(std::string_view type);
bool is_poll_response_type(std::string_view type);
bool is_poll_end_type(std::string_view type);

// Content without aggregations.
TimelineItemContent parse_content(const json& event);
MembershipChangeKind membership_change(const json& event);

// Content of an unstable poll start: question, kind, max_selections, answers a1..; then the text
// fallback. 1 to 20 answers, else an InvalidState error.
kivo::Result<json> make_poll_start_content(const std::string& question, const std::vector<std::string>& answers,
                                           PollState::Kind kind, std::uint64_t max_selections);

// Equality used to decide whether an item changed (errors compare by their text).
bool same_item(const TimelineItem& a, const TimelineItem& b);

// Days since the epoch in the system time zone.
std::int64_t local_day(std::int64_t ts_ms);
// The key of a day's divider: the `use`th divider of that day (more than one when a gap splits it).
std::string day_key(std::int64_t day, int use);

}  // namespace mx
