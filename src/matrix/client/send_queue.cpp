/*
 * Keeps outgoing events, redactions and attachments per room and delivers them in order, surviving
 * restarts by writing each entry to the store before it is shown. One detached coroutine per room,
 * started by wake() and guarded by running_, takes the first sendable entry, uploads its files,
 * encrypts it if the room needs that, and sends it. Failures either park the whole room until sync
 * works again or wedge the single entry. Because other calls can change the queue at any co_await,
 * methods look entries up again by transaction id afterwards. Changes go out as channel updates
 * and as full echo lists to watchers.
 */
#include "matrix/client/send_queue.h"

#include <atomic>
#include <filesystem>

#include <qcoro/qcorotimer.h>
#include <spdlog/spdlog.h>

#include "core/utf8.h"
#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/client/event_cache.h"
#include "matrix/client/media.h"
#include "matrix/client/upload_source.h"
#include "matrix/core/json.h"
#include "matrix/store/send_queue_store.h"

namespace mx {

using http::Endpoint;
using http::Request;

namespace {

kivo::Error cancelled() { return make_error(ErrorKind::Cancelled, "client shut down"); }
kivo::Error cancelled_error() { return make_error(ErrorKind::Cancelled, "upload cancelled"); }

// Only the error's display text is stored, so a restored error comes back as InvalidState whatever
// kind it had before. A missing text means the entry had no error.
std::optional<kivo::Error> error_from(const json& j) {
    auto text = get_string(j, "error");
    if (!text) return std::nullopt;
    return make_error(ErrorKind::InvalidState, *text);
}

}  // namespace

// ---------------------------------------------------------------- handle

QCoro::Task<kivo::Result<bool>> SendHandle::abort() const {
    // The handle holds the queue weakly, so it does not keep a room's queue alive. Once the queue
    // is gone each handle call answers Cancelled.
    auto q = queue_.lock();
    if (!q) co_return std::unexpected(cancelled());
    co_return co_await q->abort(txn_);
}

QCoro::Task<kivo::Result<bool>> SendHandle::edit(json content) const {
    auto q = queue_.lock();
    if (!q) co_return std::unexpected(cancelled());
    co_return co_await q->edit(txn_, std::move(content));
}

QCoro::Task<kivo::Result<void>> SendHandle::unwedge() const {
    auto q = queue_.lock();
    if (!q) co_return std::unexpected(cancelled());
    co_return co_await q->unwedge(txn_);
}

// ---------------------------------------------------------------- room queue

const char* RoomSendQueue::Entry::kind_name(Kind kind) {
    switch (kind) {
        case Kind::Event: return "event";
        case Kind::Redaction: return "redaction";
        case Kind::Media: return "media";
    }
    // Reached only for a value outside the enum. It matches kind_from(), which also falls back to
    // an event.
    return "event";
}

RoomSendQueue::Entry::Kind RoomSendQueue::Entry::kind_from(std::string_view name) {
    if (name == "redaction") return Kind::Redaction;
    if (name == "media") return Kind::Media;
    return Kind::Event;
}

// Writes the form adopt_stored() reads back, so the keys of both must change together. The
// sequence number travels beside the JSON, and in_flight and recoverable_failure are left out on
// purpose of their meaning: after a restart an entry that was being sent or was parked simply
// waits again, while a wedged one stays wedged.
json RoomSendQueue::Entry::to_json() const {
    json j = json::object();
    j["txn"] = txn;
    j["kind"] = kind_name(kind);
    j["type"] = event_type;
    j["content"] = content;
    if (redacts) j["redacts"] = *redacts;
    if (upload) {
        json u = {{"path", upload->path}, {"mime", upload->mime}};
        if (upload->thumbnail_path) u["thumbnail_path"] = *upload->thumbnail_path;
        if (upload->thumbnail_mime) u["thumbnail_mime"] = *upload->thumbnail_mime;
        j["upload"] = std::move(u);
    }
    if (uploaded_url) j["uploaded_url"] = *uploaded_url;
    if (uploaded_thumbnail) j["uploaded_thumbnail"] = *uploaded_thumbnail;
    if (uploaded_file) j["uploaded_file"] = *uploaded_file;
    if (uploaded_thumbnail_file) j["uploaded_thumbnail_file"] = *uploaded_thumbnail_file;
    j["created"] = created_ts;
    j["wedged"] = wedged;
    if (error) j["error"] = error->display();
    return j;
}

// Merges the upload results into a copy, leaving the entry's own content as the caller gave it. An
// edit or a stored row therefore never has to separate the caller's fields from the uploaded ones.
json RoomSendQueue::Entry::content_with_uploads() const {
    json out = content;
    if (uploaded_url) out["url"] = *uploaded_url;
    if (uploaded_file) out["file"] = *uploaded_file;
    if (uploaded_thumbnail || uploaded_thumbnail_file) {
        // operator[] creates a null "info" when there is none, so this test covers both a missing
        // and a non-object value. Content without "info" ends up with "info": {"thumbnail_url":
        // ...}.
        if (!out["info"].is_object()) out["info"] = json::object();
        if (uploaded_thumbnail) out["info"]["thumbnail_url"] = *uploaded_thumbnail;
        if (uploaded_thumbnail_file) out["info"]["thumbnail_file"] = *uploaded_thumbnail_file;
    }
    return out;
}

// The alive token is shared with the owner because the detached loop can outlast it. owner_ is a
// plain reference, so the loop reads the token before it touches the owner.
RoomSendQueue::RoomSendQueue(Private, SendQueue& owner, Client& client, std::string room_id)
    : owner_(owner), client_(client), owner_alive_(owner.alive_token()), room_id_(std::move(room_id)) {}

// Rebuilds an entry from its stored row and appends it, so rows must arrive in the order they are
// to be sent. Optional fields that are missing stay unset.
void RoomSendQueue::adopt_stored(std::int64_t seq, const json& j) {
    Entry e;
    e.seq = seq;
    e.txn = get_string(j, "txn").value_or("");
    e.kind = Entry::kind_from(get_string(j, "kind").value_or("event"));
    e.event_type = get_string(j, "type").value_or("");
    if (const json* c = get_object(j, "content")) e.content = *c;
    e.redacts = get_string(j, "redacts");
    if (const json* u = get_object(j, "upload")) {
        AttachmentUpload up;
        up.path = get_string(*u, "path").value_or("");
        up.mime = get_string(*u, "mime").value_or("application/octet-stream");
        up.thumbnail_path = get_string(*u, "thumbnail_path");
        up.thumbnail_mime = get_string(*u, "thumbnail_mime");
        e.upload = std::move(up);
    }
    e.uploaded_url = get_string(j, "uploaded_url");
    e.uploaded_thumbnail = get_string(j, "uploaded_thumbnail");
    if (const json* f = get_object(j, "uploaded_file")) e.uploaded_file = *f;
    if (const json* f = get_object(j, "uploaded_thumbnail_file")) e.uploaded_thumbnail_file = *f;
    e.created_ts = get_int(j, "created").value_or(0);
    e.wedged = get_bool(j, "wedged").value_or(false);
    e.error = error_from(j);
    // A row without a valid transaction id or an event type could not form a send request, so it
    // is left out of the queue.
    if (e.txn.empty() || !TransactionId::parse(e.txn) || e.event_type.empty()) return;
    // New entries must be numbered after the restored ones. With next_seq_ at 1, a row numbered 7
    // raises it to 8; a later row numbered 4 leaves it at 8.
    next_seq_ = std::max(next_seq_, seq + 1);
    entries_.push_back(std::move(e));
}

// Wedged entries do not count, since the loop would skip them and end at once.
bool RoomSendQueue::has_unsent() const {
    for (const auto& e : entries_)
        if (!e.wedged) return true;
    return false;
}

LocalEcho RoomSendQueue::echo_of(const Entry& e) const {
    LocalEcho echo;
    echo.transaction_id = e.txn;
    echo.event_type = e.kind == Entry::Kind::Redaction ? "m.room.redaction" : e.event_type;
    echo.content = e.content;
    if (e.kind == Entry::Kind::Redaction && e.redacts) echo.content["redacts"] = *e.redacts;
    echo.created_ts = e.created_ts;
    // The local path is offered for preview just until the main file is uploaded; from then on the
    // uploaded copy stands for it.
    if (e.upload && !e.uploaded()) echo.local_file = e.upload->path;
    // Both failure states show as SendingFailed and differ in is_recoverable: a parked entry gives
    // true and goes on by itself after a re-enable, a wedged one gives false and needs unwedge().
    if (e.wedged || e.recoverable_failure) {
        echo.state.kind = EventSendState::Kind::SendingFailed;
        echo.state.error = e.error.value_or(make_error(ErrorKind::InvalidState, "sending failed"));
        echo.state.is_recoverable = !e.wedged;
    }
    return echo;
}

// Sent entries come first, then the waiting ones, which keeps the order of sending. Sent ones are
// kept until sync returns the real event, so a message does not vanish from view in between.
std::vector<LocalEcho> RoomSendQueue::local_echoes() const {
    std::vector<LocalEcho> out;
    for (const auto& s : sent_) {
        LocalEcho echo;
        echo.transaction_id = s.txn;
        echo.event_type = s.event_type;
        echo.content = s.content;
        echo.created_ts = s.created_ts;
        echo.state.kind = EventSendState::Kind::Sent;
        echo.state.event_id = s.event_id;
        out.push_back(std::move(echo));
    }
    for (const auto& e : entries_) out.push_back(echo_of(e));
    return out;
}

// The channel is registered and the snapshot taken with no suspension between them, so an update
// that follows belongs on top of the returned echoes.
QueueSubscription RoomSendQueue::subscribe() {
    auto [tx, rx] = kivo::make_channel<RoomSendQueueUpdate>();
    subscribers_.push_back(std::move(tx));
    return QueueSubscription{local_echoes(), std::move(rx)};
}

// watchers_ keeps only weak references. The caller must hold the returned pointer for as long as
// it wants calls; dropping it ends the watch, and publish() clears the expired entry.
std::shared_ptr<std::function<void(const std::vector<LocalEcho>&)>> RoomSendQueue::watch(
    std::function<void(const std::vector<LocalEcho>&)> fn) {
    auto holder = std::make_shared<std::function<void(const std::vector<LocalEcho>&)>>(std::move(fn));
    watchers_.push_back(holder);
    if (!cache_listener_) {
        // A sent event that came back through sync needs no echo any more.
        std::weak_ptr<RoomSendQueue> weak = weak_from_this();
        // Registered once, on the first watch. It captures the queue weakly because the queue
        // itself stores the listener, and a strong capture would keep the queue alive through its
        // own member.
        cache_listener_ = client_.event_cache().listen(room_id_, [weak](const RoomCacheUpdate& u) {
            auto self = weak.lock();
            if (!self || self->sent_.empty()) return;
            std::size_t before = self->sent_.size();
            for (const auto& [seq, ev] : u.appended) {
                auto id = get_string(*ev, "event_id");
                std::erase_if(self->sent_, [&](const Sent& s) { return id && s.event_id == *id; });
            }
            if (self->sent_.size() != before) self->publish({});
        });
    }
    return holder;
}

// An update with an empty transaction id, as in publish({}), means that only the echo list
// changed: channel subscribers are skipped and watchers still get the new list.
void RoomSendQueue::publish(RoomSendQueueUpdate update) {
    if (!update.transaction_id.empty()) {
        std::erase_if(subscribers_, [](const auto& s) { return s.is_closed(); });
        for (auto& s : subscribers_) s.send(update);
    }
    std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
    auto echoes = local_echoes();
    // Iterates over a copy because a callback may call watch() and grow watchers_, which would
    // invalidate the iterators.
    auto copy = watchers_;
    for (const auto& w : copy)
        if (auto fn = w.lock()) (*fn)(echoes);
}

// The pointer is good only until the entry is removed. After a co_await it must be fetched again,
// since an abort may have run meanwhile.
RoomSendQueue::Entry* RoomSendQueue::find(const std::string& txn) {
    for (auto& e : entries_)
        if (e.txn == txn) return &e;
    return nullptr;
}

// Writes one row under this room and sequence number; passing nullptr as the entry removes the
// row. Without a store or executor it reports success, and the queue then lives in memory alone.
QCoro::Task<kivo::Result<void>> RoomSendQueue::persist(std::int64_t seq, json entry) {
    if (client_.is_shut_down()) co_return std::unexpected(cancelled());
    auto store = client_.state_store();
    auto* executor = client_.store_executor();
    if (!store || !executor) co_return kivo::Result<void>{};
    auto rows = std::make_shared<std::vector<store::QueueRow>>();
    rows->push_back({room_id_, seq, std::move(entry)});
    auto job = [store, rows] { return store::apply_queue_rows(store->database(), store->cipher(), *rows); };
    auto saved = co_await executor->run(std::move(job));
    if (!saved) co_return std::unexpected(saved.error().context("send queue"));
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<SendHandle>> RoomSendQueue::enqueue(Entry entry) {
    // These two references keep the queue and its client alive while the coroutine is suspended in
    // the store.
    auto self = shared_from_this();
    auto keep_client = client_.shared_from_this();
    if (client_.is_shut_down()) co_return std::unexpected(cancelled());
    // Taken before the first co_await so that overlapping calls get different numbers: with
    // next_seq_ at 5 they get 5 and 6 even if both are still being stored. If storing fails the
    // number is skipped, which does no harm because only the order matters.
    entry.seq = next_seq_++;
    entry.txn = TransactionId::generate().str();
    entry.created_ts = client_.clock().now_ms();
    // Stored first: an echo the user sees is never lost by a crash.
    auto saved = co_await persist(entry.seq, entry.to_json());
    if (!saved) co_return std::unexpected(saved.error());
    std::string txn = entry.txn;
    entries_.push_back(std::move(entry));
    RoomSendQueueUpdate update;
    update.kind = RoomSendQueueUpdate::Kind::NewLocalEvent;
    update.transaction_id = txn;
    update.echo = echo_of(entries_.back());
    publish(std::move(update));
    wake();
    co_return SendHandle(weak_from_this(), txn);
}

QCoro::Task<kivo::Result<SendHandle>> RoomSendQueue::send(std::string event_type, json content) {
    if (event_type.empty() || !content.is_object()) co_return fail(ErrorKind::InvalidState, "not an event content");
    Entry e;
    e.event_type = std::move(event_type);
    e.content = std::move(content);
    co_return co_await enqueue(std::move(e));
}

QCoro::Task<kivo::Result<SendHandle>> RoomSendQueue::send_attachment(json content, AttachmentUpload upload) {
    std::error_code ec;
    // The error_code overload reports a missing or unreachable path as false instead of throwing.
    // Only the path is queued, not the bytes, so the file has to stay in place until its upload is
    // done.
    if (!content.is_object() || !std::filesystem::is_regular_file(upload.path, ec))
        co_return fail(ErrorKind::InvalidState, "attachment file cannot be read");
    if (upload.thumbnail_path && !std::filesystem::is_regular_file(*upload.thumbnail_path, ec))
        co_return fail(ErrorKind::InvalidState, "thumbnail file cannot be read");
    Entry e;
    e.kind = Entry::Kind::Media;
    e.event_type = "m.room.message";
    e.content = std::move(content);
    e.upload = std::move(upload);
    co_return co_await enqueue(std::move(e));
}

// Uploads one file and fills exactly one field of the result: url for a plain upload, file for an
// encrypted one. That choice later decides whether the content carries "url" or "file".
QCoro::Task<kivo::Result<RoomSendQueue::UploadedPart>> RoomSendQueue::upload_part(std::string path, std::string mime,
                                                                                  std::optional<std::string> filename,
                                                                                  bool encrypt) {
    UploadedPart out;
    if (!encrypt) {
        auto uri = co_await client_.media().upload_file(std::move(mime), std::filesystem::path(path),
                                                        std::move(filename));
        if (!uri) co_return std::unexpected(uri.error());
        out.url = uri->str();
        co_return out;
    }
    // A fresh key for each attempt, encrypted on a pool thread so sync goes on meanwhile. The
    // server gets neither the name nor the type.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // Sets the flag whenever the coroutine ends, also when its frame is destroyed while waiting
    // for the pool, so the encryption can stop early. After a normal finish the job is already
    // over and the flag has no effect.
    struct CancelOnExit {
        std::shared_ptr<std::atomic<bool>> flag;
        ~CancelOnExit() { flag->store(true); }
    } cancel_on_exit{cancelled};
    std::function<kivo::Result<UploadSource>()> job = [path, cancelled] {
        return encrypt_to_temp_file(std::filesystem::path(path), std::filesystem::temp_directory_path(), *cancelled);
    };
    auto encrypted = co_await run_on_pool(std::move(job));
    // Two layers of result: an empty outer one means the job gave no answer and is treated as
    // cancelled, while the inner one carries an error of the encryption itself.
    if (!encrypted) co_return std::unexpected(cancelled_error());
    if (!*encrypted) co_return std::unexpected(encrypted->error().context("encrypt file"));
    UploadSource source = std::move(**encrypted);
    auto uri = co_await client_.media().upload_file("application/octet-stream", source.path);
    if (!uri) co_return std::unexpected(uri.error().context("upload encrypted file"));
    json file = std::move(*source.file);
    // The address is known only after the upload, so it is added to the file description last.
    file["url"] = uri->str();
    out.file = std::move(file);
    co_return out;
}

// Uploads what the entry still lacks, the main file first and then the thumbnail. Entries without
// an upload, or removed meanwhile, count as success, and run() finds out about a removal by its
// own lookup.
QCoro::Task<kivo::Result<void>> RoomSendQueue::upload_parts(std::string txn) {
    Entry* e = find(txn);
    if (!e || !e->upload) co_return kivo::Result<void>{};
    // A copy, because the entry can disappear during the uploads below.
    AttachmentUpload up = *e->upload;
    // Decided at each upload: a room that turned encrypted meanwhile gets the file encrypted.
    auto id = RoomId::parse(room_id_);
    auto room = id ? client_.get_room(*id) : nullptr;
    const bool encrypt = room && room->info() && room->info()->is_encrypted();
    for (const bool thumbnail : {false, true}) {
        e = find(txn);
        if (!e || (thumbnail && !up.thumbnail_path)) break;
        const bool done = thumbnail ? (e->uploaded_thumbnail || e->uploaded_thumbnail_file) : e->uploaded();
        // A part finished in an earlier attempt is not uploaded again. If the file went through
        // and the thumbnail failed, the retry starts with the thumbnail.
        if (done) continue;
        std::string path = thumbnail ? *up.thumbnail_path : up.path;
        std::string mime = thumbnail ? up.thumbnail_mime.value_or("image/png") : up.mime;
        std::optional<std::string> name;
        if (!thumbnail) name = kivo::utf8::to_valid(std::filesystem::path(up.path).filename().string());
        auto part = co_await upload_part(std::move(path), std::move(mime), std::move(name), encrypt);
        if (!part) co_return std::unexpected(part.error());
        e = find(txn);
        if (!e) co_return kivo::Result<void>{};
        if (thumbnail) {
            e->uploaded_thumbnail = std::move(part->url);
            e->uploaded_thumbnail_file = std::move(part->file);
        } else {
            e->uploaded_url = std::move(part->url);
            e->uploaded_file = std::move(part->file);
        }
        // Saved after each part, so a restart between the two uploads does not repeat the first.
        auto saved = co_await persist(e->seq, e->to_json());
        if (!saved) co_return std::unexpected(saved.error());
        if (!thumbnail) publish({});  // the echo no longer shows the local file
    }
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<SendHandle>> RoomSendQueue::redact(std::string event_id, std::optional<std::string> reason) {
    // Checked before queueing, so a malformed id is returned to the caller at once and takes no
    // place in the queue.
    if (auto id = EventId::parse(event_id); !id) co_return std::unexpected(id.error().context("redact"));
    Entry e;
    e.kind = Entry::Kind::Redaction;
    e.event_type = "m.room.redaction";
    e.redacts = std::move(event_id);
    if (reason) e.content["reason"] = *reason;
    co_return co_await enqueue(std::move(e));
}

// Disabling does not interrupt a request under way; the loop notices at its next check. Enabling
// also clears the failure mark and restarts the loop.
void RoomSendQueue::set_enabled(bool enabled) {
    enabled_ = enabled;
    if (!enabled) return;
    disabled_by_failure_ = false;
    // Entries that failed on transient errors go back to waiting.
    bool changed = false;
    for (auto& e : entries_)
        if (e.recoverable_failure) {
            e.recoverable_failure = false;
            e.error.reset();
            changed = true;
            RoomSendQueueUpdate u;
            u.kind = RoomSendQueueUpdate::Kind::RetryEvent;
            u.transaction_id = e.txn;
            publish(std::move(u));
        }
    if (changed) publish({});
    wake();
}

// Can be called at any time. running_ allows one loop per room, which is what keeps messages in
// order; a loop already running picks up new entries because it searches the list again on each
// round.
void RoomSendQueue::wake() {
    if (running_ || !enabled_ || !owner_.is_enabled() || client_.is_shut_down()) return;
    // Set before run() is called, because the coroutine body may start at once and lead back here
    // through a callback.
    running_ = true;
    run(shared_from_this());  // detached; holds the queue until it ends
}

// Gives an empty optional when the room is not encrypted, meaning the content goes out as it is;
// otherwise the encrypted content. Any error stops the send, so the caller has no plain text to
// fall back to.
QCoro::Task<kivo::Result<std::optional<json>>> RoomSendQueue::encrypt_if_needed(const Entry& e) {
    auto id = RoomId::parse(room_id_);
    auto room = id ? client_.get_room(*id) : nullptr;
    if (!room || !room->info() || !room->info()->is_encrypted()) co_return std::optional<json>{};
    // Never in the clear into an encrypted room: without encryption the entry waits.
    auto driver = client_.e2ee();
    if (!driver) co_return fail(ErrorKind::InvalidState, "send event: encryption is not running");
    // Encrypted for each attempt, only in memory; the server tells a retry by the transaction id.
    auto recipients = driver->room_key_recipients(room_id_);
    auto settings = driver->room_settings(room_id_);
    auto encrypted = co_await driver->encrypt_room_event(room_id_, std::move(recipients), std::move(settings),
                                                         e.event_type, e.content);
    if (!encrypted) co_return std::unexpected(encrypted.error().context("encrypt event"));
    // Relations stay readable to the server (aggregation) and to clients without the key.
    if (const json* rel = get_object(e.content, "m.relates_to")) (*encrypted)["m.relates_to"] = *rel;
    co_return std::optional<json>(std::move(*encrypted));
}

// The reference must outlive the whole call, suspensions included; run() passes a snapshot held in
// its own frame. Redactions use their own endpoint and skip encryption.
QCoro::Task<kivo::Result<std::string>> RoomSendQueue::send_one(const Entry& e) {
    Request request;
    if (e.kind == Entry::Kind::Redaction) {
        request = Request::put(Endpoint::client_v3({"rooms", room_id_, "redact", e.redacts.value_or(""), e.txn}),
                               e.content);
    } else {
        auto sealed = co_await encrypt_if_needed(e);
        if (!sealed) co_return std::unexpected(sealed.error());
        // For an encrypted room the outer type in the path becomes m.room.encrypted, and the real
        // type is handed to the encryption instead.
        std::string type = sealed->has_value() ? "m.room.encrypted" : e.event_type;
        request = Request::put(Endpoint::client_v3({"rooms", room_id_, "send", type, e.txn}),
                               sealed->has_value() ? **sealed : e.content);
    }
    // The queue does its own retrying (and its own backing off), so the request goes once.
    auto req = std::move(request).with_retry(http::RetryPolicy::once());
    auto reply = co_await client_.http().send_json(std::move(req));
    if (!reply)
        co_return std::unexpected(
            reply.error().context(e.kind == Entry::Kind::Redaction ? "redact event" : "send event"));
    auto id = EventId::parse(get_string(*reply, "event_id").value_or(""));
    // A cut connection can look like an empty success. The request is idempotent (same
    // transaction id), so it is asked again rather than taken as refused.
    if (!id) co_return fail(ErrorKind::Network, "send event: incomplete answer");
    co_return id->str();
}

QCoro::Task<void> RoomSendQueue::run(std::shared_ptr<RoomSendQueue> self) {
    // The loop runs detached: it keeps the client (which owns this queue) alive while it runs,
    // and ends soon after shutdown.
    auto keep_client = self->client_.shared_from_this();
    int failures = 0;
    // The alive token comes first: once the owner is gone, the short-circuit keeps owner_ from
    // being touched.
    while (*self->owner_alive_ && self->enabled_ && self->owner_.is_enabled() && !self->client_.is_shut_down()) {
        Entry* next = nullptr;
        // The first entry that is neither wedged nor parked goes next. A wedged entry is passed
        // over, so one refused message does not hold up those behind it.
        for (auto& e : self->entries_)
            if (!e.wedged && !e.recoverable_failure) {
                next = &e;
                break;
            }
        if (!next) break;
        // Set before the first co_await of the round; abort() and edit() refuse to touch the entry
        // while it is set.
        next->in_flight = true;
        std::string txn = next->txn;
        kivo::Result<std::string> result = std::string();
        auto uploaded = co_await self->upload_parts(txn);
        if (!uploaded) {
            result = std::unexpected(uploaded.error().context("upload attachment"));
        } else if (Entry* current = self->find(txn)) {
            // A copy with the upload results merged in, so later changes to the queue cannot alter
            // a request being built, and the entry's own content stays unmerged.
            Entry snapshot = *current;
            snapshot.content = current->content_with_uploads();
            result = co_await self->send_one(snapshot);
        }
        // On shutdown the entry is left as it is. Its stored row remains, so a later restore()
        // sends it again under the same transaction id.
        if (!*self->owner_alive_ || self->client_.is_shut_down()) break;
        Entry* e = self->find(txn);
        if (!e) break;  // cannot happen: in-flight entries are not aborted
        // Cleared before any back-off, so the user can abort or edit the message while it waits
        // for its next attempt.
        e->in_flight = false;
        if (result) {
            failures = 0;
            std::int64_t seq = e->seq;
            Sent sent{e->txn, e->kind == Entry::Kind::Redaction ? "m.room.redaction" : e->event_type,
                      e->content_with_uploads(), e->created_ts, *result};
            if (e->kind == Entry::Kind::Redaction && e->redacts) sent.content["redacts"] = *e->redacts;
            // Moved from entries_ to sent_ with no suspension in between, so no echo list shows
            // the message twice or not at all. A crash before the row is removed causes a resend
            // under the same transaction id.
            self->entries_.remove_if([&](const Entry& x) { return x.txn == txn; });
            self->sent_.push_back(std::move(sent));
            auto removed = co_await self->persist(seq, nullptr);
            if (!removed)
                spdlog::warn("send queue: sent entry not removed from the store: {}", removed.error().display());
            RoomSendQueueUpdate u;
            u.kind = RoomSendQueueUpdate::Kind::SentEvent;
            u.transaction_id = txn;
            u.event_id = *result;
            self->publish(std::move(u));
            continue;
        }
        const kivo::Error& error = result.error();
        // A malformed answer to an idempotent request is worth asking again, like a network error.
        if (is_transient(error) || kind_of(error) == ErrorKind::Json) {
            auto& delays = self->owner_.options().retry_delays;
            // With three delays, the first three failures in a row each wait for their own delay
            // and the fourth parks the queue. An empty list parks it on the first failure.
            if (failures < static_cast<int>(delays.size())) {
                auto wait = delays[static_cast<std::size_t>(failures)];
                if (const HttpFailure* h = http_of(error); h && h->retry_after)
                    wait = std::max(wait, std::chrono::milliseconds(std::min<std::int64_t>(*h->retry_after, 60000)));
                ++failures;
                // Sleeps in slices so that shutdown does not wait for a long back-off.
                for (auto left = wait; left.count() > 0 && !self->client_.is_shut_down();
                     left -= std::chrono::milliseconds(100))
                    co_await QCoro::sleepFor(std::min(left, std::chrono::milliseconds(100)));
                continue;
            }
            // Still failing: keep the order, stop until sync runs again or someone enables us.
            failures = 0;
            e->recoverable_failure = true;
            e->error = error;
            // Stops the room rather than just this entry, otherwise later messages would overtake
            // it. disabled_by_failure_ marks the stop as one that on_sync_success() may undo.
            self->enabled_ = false;
            self->disabled_by_failure_ = true;
            RoomSendQueueUpdate u;
            u.kind = RoomSendQueueUpdate::Kind::SendError;
            u.transaction_id = txn;
            u.error = error;
            u.is_recoverable = true;
            self->publish(std::move(u));
            self->owner_.report({self->room_id_, error, true});
            break;
        }
        // Refused for good: this entry waits for unwedge(), the rest go on.
        failures = 0;
        e->wedged = true;
        e->error = error;
        auto saved = co_await self->persist(e->seq, e->to_json());
        if (!saved) spdlog::warn("send queue: failure not stored: {}", saved.error().display());
        // The owner may have gone while the failure was being stored, and report() below would use
        // it.
        if (!*self->owner_alive_) break;
        RoomSendQueueUpdate u;
        u.kind = RoomSendQueueUpdate::Kind::SendError;
        u.transaction_id = txn;
        u.error = error;
        u.is_recoverable = false;
        self->publish(std::move(u));
        self->owner_.report({self->room_id_, error, false});
    }
    // Every way out of the loop comes here without another suspension, so an entry added
    // afterwards finds running_ false and its wake() starts a new loop.
    self->running_ = false;
}

// Gives true when the entry was removed and false when it is already being sent. The row is
// deleted first, so a failed delete leaves the message queued instead of having it return after a
// restart.
QCoro::Task<kivo::Result<bool>> RoomSendQueue::abort(std::string txn) {
    auto self = shared_from_this();
    auto keep_client = client_.shared_from_this();
    Entry* e = find(txn);
    if (!e) co_return fail(ErrorKind::ItemNotFound, "no such queued message");
    if (e->in_flight) co_return false;
    std::int64_t seq = e->seq;
    auto removed = co_await persist(seq, nullptr);
    if (!removed) co_return std::unexpected(removed.error());
    e = find(txn);
    if (!e) co_return fail(ErrorKind::ItemNotFound, "no such queued message");
    // Sending may have begun while the row was being deleted, so the flag is tested a second time.
    if (e->in_flight) co_return false;
    entries_.remove_if([&](const Entry& x) { return x.txn == txn; });
    RoomSendQueueUpdate u;
    u.kind = RoomSendQueueUpdate::Kind::CancelledLocalEvent;
    u.transaction_id = txn;
    publish(std::move(u));
    co_return true;
}

QCoro::Task<kivo::Result<bool>> RoomSendQueue::edit(std::string txn, json content) {
    auto self = shared_from_this();
    auto keep_client = client_.shared_from_this();
    if (!content.is_object()) co_return fail(ErrorKind::InvalidState, "not an event content");
    Entry* e = find(txn);
    if (!e) co_return fail(ErrorKind::ItemNotFound, "no such queued message");
    // Just plain events can be edited; media and redactions answer false like an entry in flight.
    if (e->in_flight || e->kind != Entry::Kind::Event) co_return false;
    // The change is stored from a copy, so a failed write leaves the queued entry untouched. Flags
    // are kept too: an edited wedged entry still needs unwedge().
    Entry changed = *e;
    changed.content = std::move(content);
    auto saved = co_await persist(changed.seq, changed.to_json());
    if (!saved) co_return std::unexpected(saved.error());
    e = find(txn);
    if (!e || e->in_flight) co_return false;
    e->content = std::move(changed.content);
    RoomSendQueueUpdate u;
    u.kind = RoomSendQueueUpdate::Kind::ReplacedLocalEvent;
    u.transaction_id = txn;
    u.echo = echo_of(*e);
    publish(std::move(u));
    co_return true;
}

// Puts a refused entry back in line at its old place. wake() does nothing while the queue is
// disabled, so in a parked room the entry also waits for set_enabled(true).
QCoro::Task<kivo::Result<void>> RoomSendQueue::unwedge(std::string txn) {
    auto self = shared_from_this();
    auto keep_client = client_.shared_from_this();
    Entry* e = find(txn);
    if (!e) co_return fail(ErrorKind::ItemNotFound, "no such queued message");
    Entry changed = *e;
    changed.wedged = false;
    changed.error.reset();
    auto saved = co_await persist(changed.seq, changed.to_json());
    if (!saved) co_return std::unexpected(saved.error());
    e = find(txn);
    if (!e) co_return fail(ErrorKind::ItemNotFound, "no such queued message");
    e->wedged = false;
    e->recoverable_failure = false;
    e->error.reset();
    RoomSendQueueUpdate u;
    u.kind = RoomSendQueueUpdate::Kind::RetryEvent;
    u.transaction_id = txn;
    publish(std::move(u));
    wake();
    co_return kivo::Result<void>{};
}

// ---------------------------------------------------------------- client-wide queue

std::shared_ptr<RoomSendQueue> SendQueue::for_room(const std::string& room_id) {
    auto& slot = rooms_[room_id];
    if (!slot) slot = std::make_shared<RoomSendQueue>(RoomSendQueue::Private{}, *this, client_, room_id);
    return slot;
}

// Loads stored entries once and starts the rooms that have something to send. Rows are appended
// without looking for a transaction id already queued, so this has to come before new messages are
// added.
QCoro::Task<kivo::Result<void>> SendQueue::restore() {
    if (restored_) co_return kivo::Result<void>{};
    // Set before the co_await so that an overlapping call does not load the rows twice; that call
    // returns success before the loading is done. A failed load clears it to allow another try.
    restored_ = true;
    auto store = client_.state_store();
    auto* executor = client_.store_executor();
    if (!store || !executor) co_return kivo::Result<void>{};
    auto job = [store] { return store::load_queue(store->database(), store->cipher()); };
    auto rows = co_await executor->run(std::move(job));
    if (!rows) {
        restored_ = false;
        co_return std::unexpected(rows.error().context("load send queue"));
    }
    for (const auto& row : *rows) for_room(row.room_id)->adopt_stored(row.seq, row.entry);
    // Started only after all rows are in place, so no loop runs on a half-filled queue.
    for (auto& [id, q] : rooms_)
        if (q->has_unsent()) q->wake();
    co_return kivo::Result<void>{};
}

// Disabling leaves each room's own flag alone, since the loops also check this one. Enabling turns
// on every known room, including those disabled one by one.
void SendQueue::set_enabled(bool enabled) {
    enabled_ = enabled;
    if (!enabled) return;
    for (auto& [id, q] : rooms_) q->set_enabled(true);
}

kivo::Channel<SendQueueError> SendQueue::subscribe_errors() {
    auto [tx, rx] = kivo::make_channel<SendQueueError>();
    error_subscribers_.push_back(std::move(tx));
    return std::move(rx);
}

void SendQueue::report(SendQueueError error) {
    std::erase_if(error_subscribers_, [](const auto& s) { return s.is_closed(); });
    for (auto& s : error_subscribers_) s.send(error);
}

// A working sync shows the server can be reached again, so the rooms stopped by repeated transient
// failures get another round of attempts. Wedged entries stay wedged.
void SendQueue::on_sync_success() {
    for (auto& [id, q] : rooms_)
        if (q->disabled_by_failure()) q->set_enabled(true);
}

}  // namespace mx
