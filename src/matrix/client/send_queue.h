#pragma once
// The send queue: one persisted FIFO per room, one request in flight per room. An entry is
// committed to the store before its local echo appears, and its transaction id is created once
// and kept across retries and restarts, so the server can tell a repeat from a new message.
// Transient failures are retried (1, 2, 4 s), then the room's queue disables itself until sync
// runs again; a permanent failure wedges that entry only and the queue goes on. Client thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "core/channel.h"
#include "core/error.h"
#include "core/result_task.h"
#include "matrix/client/timeline_build.h"

namespace mx {

class Client;
class RoomSendQueue;
class SendQueue;

struct RoomSendQueueUpdate {
    enum class Kind { NewLocalEvent, CancelledLocalEvent, ReplacedLocalEvent, SendError, RetryEvent, SentEvent };
    Kind kind = Kind::NewLocalEvent;
    std::string transaction_id;
    std::optional<LocalEcho> echo;        // NewLocalEvent, ReplacedLocalEvent
    std::optional<kivo::Error> error;     // SendError
    bool is_recoverable = false;          // SendError
    std::optional<std::string> event_id;  // SentEvent
};

struct SendQueueError {
    std::string room_id;
    kivo::Error error;
    bool is_recoverable = false;
};

// Names one queued entry; stays valid after the entry is gone (calls then say so).
class SendHandle {
public:
    SendHandle() = default;
    SendHandle(std::weak_ptr<RoomSendQueue> queue, std::string txn) : queue_(std::move(queue)), txn_(std::move(txn)) {}
    const std::string& transaction_id() const { return txn_; }
    // false when the request is already on its way.
    QCoro::Task<kivo::Result<bool>> abort() const;
    QCoro::Task<kivo::Result<bool>> edit(json content) const;
    // Clears the failure and wakes the queue; ItemNotFound when the entry is gone.
    QCoro::Task<kivo::Result<void>> unwedge() const;

private:
    std::weak_ptr<RoomSendQueue> queue_;
    std::string txn_;
};

struct QueueSubscription {
    std::vector<LocalEcho> echoes;
    kivo::Channel<RoomSendQueueUpdate> updates;
};

// An attachment: the file is uploaded (then its thumbnail), then the event is sent with them.
struct AttachmentUpload {
    std::string path;
    std::string mime;
    std::optional<std::string> thumbnail_path;
    std::optional<std::string> thumbnail_mime;
};

struct SendQueueOptions {
    std::vector<std::chrono::milliseconds> retry_delays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                        std::chrono::seconds(4)};
};

class RoomSendQueue : public std::enable_shared_from_this<RoomSendQueue> {
public:
    struct Private {};
    RoomSendQueue(Private, SendQueue& owner, Client& client, std::string room_id);

    const std::string& room_id() const { return room_id_; }
    // Queues a message-like event; returns once the entry is stored and its echo shown.
    QCoro::Task<kivo::Result<SendHandle>> send(std::string event_type, json content);
    // Queues an attachment: `content` is the event without its "url" (and "info.thumbnail_url").
    // In an encrypted room the file and thumbnail are encrypted before their upload, and the event
    // gets "file" (and "info.thumbnail_file") instead.
    QCoro::Task<kivo::Result<SendHandle>> send_attachment(json content, AttachmentUpload upload);
    // Queues a redaction of a sent event.
    QCoro::Task<kivo::Result<SendHandle>> redact(std::string event_id, std::optional<std::string> reason);

    QueueSubscription subscribe();
    std::vector<LocalEcho> local_echoes() const;
    // For timelines: called with every new list of echoes.
    std::shared_ptr<std::function<void(const std::vector<LocalEcho>&)>> watch(
        std::function<void(const std::vector<LocalEcho>&)> fn);

    bool is_enabled() const { return enabled_; }
    void set_enabled(bool enabled);

    QCoro::Task<kivo::Result<bool>> abort(std::string txn);
    QCoro::Task<kivo::Result<bool>> edit(std::string txn, json content);
    QCoro::Task<kivo::Result<void>> unwedge(std::string txn);

    // ---- used by SendQueue ----
    void adopt_stored(std::int64_t seq, const json& entry);
    bool has_unsent() const;
    void wake();
    bool disabled_by_failure() const { return disabled_by_failure_; }

private:
    struct Entry {
        std::int64_t seq = 0;
        std::string txn;
        enum class Kind { Event, Redaction, Media };
        // Stored as "event", "redaction", "media"; anything else reads as an event.
        static const char* kind_name(Kind kind);
        static Kind kind_from(std::string_view name);
        Kind kind = Kind::Event;
        std::string event_type;
        json content = json::object();
        std::optional<std::string> redacts;
        std::optional<AttachmentUpload> upload;   // Media
        std::optional<std::string> uploaded_url;  // kept across retries and restarts
        std::optional<std::string> uploaded_thumbnail;
        // Encrypted rooms: the "file" objects (key, hash, url) of the uploaded ciphertexts. They stay
        // in the sealed store like the event's plaintext; the ciphertext only in a private
        // temporary file while it uploads.
        std::optional<json> uploaded_file;
        std::optional<json> uploaded_thumbnail_file;
        bool uploaded() const { return uploaded_url || uploaded_file; }
        // The event content with what was uploaded: "url" or "file", "info.thumbnail_url" or
        // "info.thumbnail_file".
        json content_with_uploads() const;
        std::int64_t created_ts = 0;
        bool wedged = false;
        std::optional<kivo::Error> error;
        bool recoverable_failure = false;
        bool in_flight = false;
        json to_json() const;
    };
    struct Sent {
        std::string txn;
        std::string event_type;
        json content;
        std::int64_t created_ts = 0;
        std::string event_id;
    };

    static QCoro::Task<void> run(std::shared_ptr<RoomSendQueue> self);
    QCoro::Task<kivo::Result<std::string>> send_one(const Entry& entry);
    // Uploads what an attachment entry still lacks; the entry is stored with the results.
    QCoro::Task<kivo::Result<void>> upload_parts(std::string txn);
    struct UploadedPart {
        std::optional<std::string> url;  // plain rooms
        std::optional<json> file;        // encrypted rooms
    };
    // One file of an attachment (the file or its thumbnail), streamed from disk. In an encrypted
    // room it is first encrypted, off the client thread, into a private temporary file.
    QCoro::Task<kivo::Result<UploadedPart>> upload_part(std::string path, std::string mime,
                                                        std::optional<std::string> filename, bool encrypt);
    // The m.room.encrypted content of an event for an encrypted room; none for other rooms.
    QCoro::Task<kivo::Result<std::optional<json>>> encrypt_if_needed(const Entry& entry);
    QCoro::Task<kivo::Result<void>> persist(std::int64_t seq, json entry);
    QCoro::Task<kivo::Result<SendHandle>> enqueue(Entry entry);
    Entry* find(const std::string& txn);
    LocalEcho echo_of(const Entry& e) const;
    void publish(RoomSendQueueUpdate update);

    SendQueue& owner_;
    Client& client_;
    // False once the owner (and with it the client) is gone: a send resuming after that stops.
    std::shared_ptr<bool> owner_alive_;
    std::string room_id_;
    std::list<Entry> entries_;
    std::vector<Sent> sent_;
    std::int64_t next_seq_ = 0;
    bool enabled_ = true;
    bool disabled_by_failure_ = false;
    bool running_ = false;
    std::vector<kivo::Sender<RoomSendQueueUpdate>> subscribers_;
    std::vector<std::weak_ptr<std::function<void(const std::vector<LocalEcho>&)>>> watchers_;
    std::shared_ptr<void> cache_listener_;
};

class SendQueue {
public:
    explicit SendQueue(Client& client) : client_(client) {}
    ~SendQueue() { *alive_ = false; }
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    std::shared_ptr<RoomSendQueue> for_room(const std::string& room_id);
    // Loads what was queued before and starts every room that has unsent entries. Once.
    QCoro::Task<kivo::Result<void>> restore();

    bool is_enabled() const { return enabled_; }
    void set_enabled(bool enabled);
    kivo::Channel<SendQueueError> subscribe_errors();

    // A sync response went through: rooms that stopped on transient failures go on.
    void on_sync_success();

    SendQueueOptions& options() { return options_; }

    // ---- used by RoomSendQueue ----
    void report(SendQueueError error);
    std::shared_ptr<bool> alive_token() const { return alive_; }

private:
    Client& client_;
    bool enabled_ = true;
    bool restored_ = false;
    std::map<std::string, std::shared_ptr<RoomSendQueue>> rooms_;
    std::vector<kivo::Sender<SendQueueError>> error_subscribers_;
    SendQueueOptions options_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace mx
