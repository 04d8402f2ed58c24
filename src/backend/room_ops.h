#pragma once
// Small operations around one room: read markers, typing, members, the pinned-events and typing
// watchers, an event's source and the quoted preview of an event. Client thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/channel.h"
#include "core/error.h"
#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/timeline.h"

namespace kivo::backend {

// Clears the room's marked-unread flag, then sends the read receipt for its latest event.
QCoro::Task<Result<void>> mark_room_read(std::shared_ptr<mx::Client> client, std::string room_id);
QCoro::Task<Result<void>> mark_timeline_read(std::shared_ptr<mx::Timeline> timeline);
// Failures (a room we left) are dropped.
QCoro::Task<void> send_typing_notice(std::shared_ptr<mx::Timeline> timeline, bool typing);

// 0: a creator; then by power level: 1 for 100 and above, 2 for 50..99, 3 below.
using MemberRank = std::uint8_t;

struct RoomMemberEntry {
    std::string user_id;
    std::string name;
    std::optional<std::string> avatar_url;
    MemberRank rank = 3;
    friend bool operator==(const RoomMemberEntry&, const RoomMemberEntry&) = default;
};

MemberRank member_rank(const mx::RoomMember& member);
// The localpart of "@local:server" ("local"); the id itself when it has no such form.
std::string user_localpart(const std::string& user_id);

QCoro::Task<Result<std::vector<RoomMemberEntry>>> load_room_members(std::shared_ptr<mx::Timeline> timeline);

// Long-lived: send the whole list on start and on every change; end when the receiver is gone.
QCoro::Task<void> watch_pinned_events(std::shared_ptr<mx::Timeline> timeline, Sender<std::vector<std::string>> sender);
QCoro::Task<void> watch_typing(std::shared_ptr<mx::Timeline> timeline, Sender<std::vector<std::string>> sender);

// What a send-queue entry was, for the words of its refusal.
enum class QueuedKind { Message, Edit, Reaction, Redaction, Sticker };
struct SendRefusal {
    QueuedKind kind = QueuedKind::Message;
    Error error;
};
// The queue refuses after the action that queued the entry has returned; this carries each refusal
// of the room's queue to the view. Ends at the next refusal once the receiver is gone.
QCoro::Task<void> watch_send_refusals(std::shared_ptr<mx::Timeline> timeline, Sender<SendRefusal> sender);

struct EventSource {
    std::string json_text;  // pretty-printed, two spaces
    bool encrypted = false;
    std::string algorithm;  // of a decrypted event; empty otherwise
};

inline constexpr const char* kEventNotFound = "событие не найдено";
inline constexpr const char* kSourceUnavailable = "исходник недоступен";

QCoro::Task<Result<EventSource>> fetch_event_source(std::shared_ptr<mx::Timeline> timeline, std::string event_id);

struct QuotePreview {
    std::string sender_name;
    std::string text;
    friend bool operator==(const QuotePreview&, const QuotePreview&) = default;
};

// The text of a quoted event's JSON: deleted, encrypted, media label, cleaned body or "Сообщение".
std::string quote_text(const mx::json& event);

QCoro::Task<Result<QuotePreview>> quote_preview(std::shared_ptr<mx::Timeline> timeline, std::string event_id);

}  // namespace kivo::backend
