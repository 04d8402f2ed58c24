#pragma once
// What a timeline shows: immutable items with ids that last for the item's life. Items are shared
// as std::shared_ptr<const TimelineItem>; a changed item is a new object under the same id.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "matrix/core/ids.h"

namespace mx {

using json = nlohmann::ordered_json;

struct VirtualItem {
    enum class Kind { DateDivider, ReadMarker, TimelineStart };
    Kind kind = Kind::DateDivider;
    std::int64_t ts = 0;  // DateDivider: the first item's time
    bool operator==(const VirtualItem&) const = default;
};

struct ProfileDetails {
    enum class Kind { NotRequested, Pending, Ready, Error };
    Kind kind = Kind::NotRequested;
    std::optional<std::string> display_name;
    bool display_name_ambiguous = false;
    std::optional<std::string> avatar_url;
    bool operator==(const ProfileDetails&) const = default;
};

struct EventSendState {
    enum class Kind { NotSentYet, SendingFailed, Sent };
    Kind kind = Kind::NotSentYet;
    std::optional<kivo::Error> error;     // SendingFailed
    bool is_recoverable = false;          // SendingFailed: the queue will try again by itself
    std::optional<std::string> event_id;  // Sent
};

struct ReactionSender {
    std::string user_id;
    std::int64_t ts = 0;
    std::string item_id;  // event id, or transaction id while local
    bool is_local = false;
    bool operator==(const ReactionSender&) const = default;
};

struct ReactionGroup {
    std::string key;
    std::vector<ReactionSender> senders;
    bool operator==(const ReactionGroup&) const = default;
};

struct Receipt {
    std::string user_id;
    std::optional<std::int64_t> ts;
    bool operator==(const Receipt&) const = default;
};

struct MessageContent {
    std::string msgtype;
    std::string body;
    std::optional<std::string> format;
    std::optional<std::string> formatted_body;
    std::optional<std::vector<std::string>> mention_user_ids;
    bool mentions_room = false;
    std::optional<std::string> filename;
    std::optional<json> source;            // "url" (plain) or "file" (encrypted)
    std::optional<json> thumbnail_source;  // "info.thumbnail_url" or "info.thumbnail_file"
    json info = json::object();
    json raw = json::object();  // the content as received (m.new_content when edited)
    bool operator==(const MessageContent&) const = default;
};

struct StickerContent {
    std::string body;
    json info = json::object();
    std::optional<json> source;
    bool operator==(const StickerContent&) const = default;
};

struct PollAnswer {
    std::string id;
    std::string text;
    bool operator==(const PollAnswer&) const = default;
};

struct PollState {
    enum class Kind { Disclosed, Undisclosed };
    std::string question;
    Kind kind = Kind::Undisclosed;
    std::uint64_t max_selections = 1;
    std::vector<PollAnswer> answers;
    std::map<std::string, std::vector<std::string>> votes;  // answer id -> user ids
    std::optional<std::int64_t> end_time;
    bool has_been_edited = false;
    bool operator==(const PollState&) const = default;
};

struct RedactedContent {
    bool operator==(const RedactedContent&) const = default;
};
// Why an encrypted event shows no content.
enum class UtdCause {
    MissingRoomKey,
    UnknownMessageIndex,
    Withheld,
    SenderDeviceNotCrossSigned,
    UnknownSenderDevice,
    Replay,
    Malformed
};
struct UnableToDecrypt {
    UtdCause cause = UtdCause::MissingRoomKey;
    std::string withheld_code;  // Withheld: the sender's code (m.unverified, m.no_olm, ...)
    bool operator==(const UnableToDecrypt&) const = default;
};
struct OtherMessageLike {
    std::string event_type;
    bool operator==(const OtherMessageLike&) const = default;
};

struct RepliedEvent {
    std::string event_id;
    std::string sender;
    ProfileDetails sender_profile;
    json content;  // content of the replied event (latest edit applied), {} when redacted
    bool redacted = false;
};

struct InReplyTo {
    enum class Kind { NotRequested, Pending, Ready, Error };
    std::string event_id;
    Kind kind = Kind::NotRequested;
    std::optional<RepliedEvent> event;  // Ready
    std::optional<kivo::Error> error;   // Error
};

struct MsgLike {
    std::variant<MessageContent, StickerContent, PollState, RedactedContent, UnableToDecrypt, OtherMessageLike> kind;
    std::optional<InReplyTo> in_reply_to;
    std::optional<std::string> thread_root;
    bool is_edited = false;
};

enum class MembershipChangeKind {
    None,
    Error,
    Joined,
    Left,
    Banned,
    Unbanned,
    Kicked,
    Invited,
    KickedAndBanned,
    InvitationAccepted,
    InvitationRejected,
    InvitationRevoked,
    Knocked,
    KnockAccepted,
    KnockRetracted,
    KnockDenied,
    NotImplemented
};

struct MembershipChange {
    std::string user_id;
    std::optional<std::string> display_name;
    std::optional<std::string> prev_display_name;
    MembershipChangeKind change = MembershipChangeKind::None;
    bool operator==(const MembershipChange&) const = default;
};

template <class T>
struct Change {
    std::optional<T> old_value;
    std::optional<T> new_value;
    bool operator==(const Change&) const = default;
};

struct ProfileChange {
    std::string user_id;
    std::optional<Change<std::string>> displayname_change;
    std::optional<Change<std::string>> avatar_change;
    bool operator==(const ProfileChange&) const = default;
};

struct OtherState {
    std::string event_type;
    std::string state_key;
    json content;
    bool operator==(const OtherState&) const = default;
};

struct FailedToParseMessageLike {
    std::string event_type;
    std::string error;
    bool operator==(const FailedToParseMessageLike&) const = default;
};

struct FailedToParseState {
    std::string event_type;
    std::string state_key;
    std::string error;
    bool operator==(const FailedToParseState&) const = default;
};

struct CallInvite {
    bool operator==(const CallInvite&) const = default;
};
struct CallNotify {
    bool operator==(const CallNotify&) const = default;
};
struct LiveLocation {
    json beacon_info;
    bool operator==(const LiveLocation&) const = default;
};

using TimelineItemContent = std::variant<MsgLike, MembershipChange, ProfileChange, OtherState, FailedToParseMessageLike,
                                         FailedToParseState, CallInvite, CallNotify, LiveLocation>;

// How a decrypted event came to us.
struct EventEncryption {
    std::string sender_device;
    bool from_cross_signed_device = false;  // false for senders without cross-signing (legacy)
    bool operator==(const EventEncryption&) const = default;
};

struct EventItem {
    ItemId id;
    std::optional<std::string> event_id;
    std::optional<std::string> transaction_id;
    std::string sender;
    ProfileDetails sender_profile;
    // The sender's name when the event was sent, where the window's member events tell it and it
    // is not the profile's name now (the user id when they had no name then).
    std::optional<std::string> sender_name_then;
    std::int64_t timestamp = 0;
    bool is_own = false;
    bool is_local = false;
    bool is_editable = false;
    std::optional<EventSendState> send_state;
    TimelineItemContent content;
    std::vector<ReactionGroup> reactions;
    std::vector<Receipt> read_receipts;
    json original_json;  // the event as received (decrypted in memory); null for a local echo
    std::optional<json> latest_edit_json;
    std::optional<EventEncryption> encryption;  // set when the event was decrypted

    const MsgLike* msg_like() const { return std::get_if<MsgLike>(&content); }
    const MessageContent* message() const {
        const MsgLike* m = msg_like();
        return m ? std::get_if<MessageContent>(&m->kind) : nullptr;
    }
    bool is_redacted() const {
        const MsgLike* m = msg_like();
        return m && std::holds_alternative<RedactedContent>(m->kind);
    }
};

struct TimelineItem {
    std::string unique_id;
    std::variant<VirtualItem, EventItem> kind;

    const EventItem* event() const { return std::get_if<EventItem>(&kind); }
    const VirtualItem* virtual_item() const { return std::get_if<VirtualItem>(&kind); }
};

using TimelineItemPtr = std::shared_ptr<const TimelineItem>;

}  // namespace mx
