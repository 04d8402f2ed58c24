/*
 * Keeps the folder document and a queue of unconfirmed edits in step with the cache file and the
 * server. An edit goes through apply_edit into document_ and pending_; a delayed sync then sends a
 * copy of the queue, and finish_sync lays any edits made meanwhile over the server's answer. The
 * periodic task, the debounce task and the account data follower all lead to the same sync, and
 * syncing_ lets one run at a time.
 */
#include "ui/folders/chat_folders.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <utility>

#include <qcoro/qcorotimer.h>

#include "backend/chat_folders.h"
#include "core/channel.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/log.h"
#include "core/result_task.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "matrix/client/client.h"

namespace kivo::ui::chat_folders {

namespace {

using Json = nlohmann::ordered_json;

bool ascii_letter_or_digit(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

// Sends the synced folder document (or none) now and after every sync that changed it, until
// the receiver or the client is gone. Client thread.
QCoro::Task<void> follow_synced_document(std::weak_ptr<mx::Client> weak, Sender<std::optional<Json>> out) {
    auto [tick_tx, ticks] = make_channel<bool>();
    auto observer = std::make_shared<std::function<void(const std::vector<std::string>&)>>(
        [tick_tx](const std::vector<std::string>&) { tick_tx.send(true); });
    // The observer is registered before the first read below, so a change arriving between the two
    // still leaves a tick to wake the loop.
    if (auto client = weak.lock()) client->add_rooms_observer(observer);
    else co_return;
    std::optional<Json> last;
    bool first = true;
    while (true) {
        auto client = weak.lock();
        if (!client || client->is_shut_down() || out.is_closed()) co_return;
        auto now = client->account_data(backend::kFoldersType);
        // The strong reference is dropped before the wait; otherwise this suspended coroutine
        // would itself keep the client alive.
        client.reset();
        // An absent document equals the initial value of last, so without the flag the receiver
        // would not hear that there is none. Later ticks that find the same content send nothing.
        if (first || now != last) {
            first = false;
            last = now;
            if (!out.send(now)) co_return;
        }
        if (!co_await ticks.next()) co_return;
    }
}

}  // namespace

// Different ids can give the same stem: "@a.b:c" and "@a_b:c" both become "_a_b_c". That is why
// the cache also stores its owner and load_cache compares it.
std::string folder_cache_file_stem(std::string_view user_id) {
    std::string stem;
    std::size_t pos = 0;
    while (pos < user_id.size()) {
        const char32_t c = utf8::next(user_id, pos);
        stem.push_back(ascii_letter_or_digit(c) ? static_cast<char>(c) : '_');
    }
    return stem;
}

std::string folder_cache_file_name(std::string_view user_id) {
    return "folders-" + folder_cache_file_stem(user_id) + ".json";
}

std::string new_folder_id() {
    std::array<std::uint8_t, 16> bytes{};
    crypto::random_bytes(bytes);
    // The masks keep the random low bits and set the UUID version and variant: 0xAB in byte 6
    // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string id;
    id.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 digits and 4 dashes.
        if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
        id.push_back(kHex[bytes[i] >> 4]);
        id.push_back(kHex[bytes[i] & 0x0F]);
    }
    return id;
}

ChatFolders::ChatFolders(Runtime runtime, std::shared_ptr<mx::Client> client, const std::filesystem::path& data_dir,
                         std::string_view user_id, ChatFoldersOptions options, QObject* parent)
    : QObject(parent),
      runtime_(std::move(runtime)),
      client_(std::move(client)),
      options_(options),
      user_id_(user_id),
      cache_path_(data_dir / folder_cache_file_name(user_id)) {
    // The cache is loaded before any task starts, so the first sync already carries the edits left
    // over from the last run.
    load_cache();
    follow_account_data();
    periodic_task_.start([this]() -> ViewCoroutine {
        while (true) {
            sync();
            co_await QCoro::sleepFor(options_.periodic);
        }
    });
}

ChatFolders::~ChatFolders() = default;

// A cache that cannot be used starts the store empty, but its queued edits may be the only copy of
// the user's work: the file is kept aside as "<name>.bad" rather than overwritten by the next save.
void ChatFolders::load_cache() {
    auto text = read_file(cache_path_);
    // A missing file is the normal first start, so it is not logged and nothing is set aside.
    if (!text && is_not_found(text.error())) return;
    auto logger = log::get("kivo::ui::chat_folders");
    std::string why;
    if (!text) {
        why = text.error().display();
    } else if (auto cache = kivo::folders::parse_folder_cache(*text); !cache) {
        // A cache that names no owner is accepted.
        why = cache.error().display();
    } else if (!cache->owner.empty() && cache->owner != user_id_) {
        // Another account whose id gives the same file name.
        why = "файл другой учётной записи";
    } else {
        document_ = std::move(cache->document);
        pending_ = std::move(cache->pending);
        return;
    }
    logger->warn("папки: кэш {} не прочитан: {}", cache_path_.string(), why);
    std::error_code failed;
    if (!std::filesystem::is_regular_file(cache_path_, failed)) return;
    auto aside = cache_path_;
    aside += ".bad";
    std::filesystem::rename(cache_path_, aside, failed);
    if (failed) logger->warn("папки: не удалось отложить кэш: {}", failed.message());
}

// The edit is applied before it is moved into the queue, and both happen before the save, so the
// file holds the new document together with the edit that produced it. If the delayed sync finds
// one already running it returns at once; the edit stays in pending_, and a successful finish_sync
// asks for another pass because of it.
void ChatFolders::apply_edit(folders::Edit edit) {
    folders::Edit::apply(edit, document_);
    pending_.push_back(std::move(edit));
    save_cache();
    emit changed();
    debounce_task_.start([this]() -> ViewCoroutine {
        co_await QCoro::sleepFor(options_.debounce);
        sync();
    });
}

std::optional<std::string> ChatFolders::create_folder(std::string_view name, std::optional<std::string> room_id) {
    if (!kivo::folders::check_folder_name(document_, name, std::nullopt)) return std::nullopt;
    folders::ChatFolder folder;
    folder.id = new_folder_id();
    folder.name = unicode::trim_white_space(name);
    if (room_id) folder.room_ids.insert(std::move(*room_id));
    // The id is copied out before the folder is moved into the edit.
    std::string id = folder.id;
    apply_edit(folders::Edit{folders::Edit::Create{std::move(folder)}});
    return id;
}

bool ChatFolders::rename_folder(const std::string& id, std::string_view name) {
    // Passing the folder's own id keeps its present name from counting as a duplicate.
    if (!kivo::folders::check_folder_name(document_, name, id)) return false;
    apply_edit(folders::Edit{folders::Edit::Rename{id, unicode::trim_white_space(name)}});
    return true;
}

void ChatFolders::delete_folder(const std::string& id) { apply_edit(folders::Edit{folders::Edit::Delete{id}}); }

void ChatFolders::move_folder(const std::string& id, int step) {
    const auto& list = document_.folders;
    const auto it = std::find_if(list.begin(), list.end(), [&](const folders::ChatFolder& f) { return f.id == id; });
    if (it == list.end()) return;
    const auto j = (it - list.begin()) + step;
    if (j < 0 || j >= std::ssize(list)) return;
    // The edit names the neighbour by id, not by position, because it may be replayed on a server
    // document with another order. In A, B, C, moving B by +1 gives j = 2 and records B, C, true;
    // by -1 it records B, A, false.
    apply_edit(folders::Edit{folders::Edit::Move{id, list[static_cast<std::size_t>(j)].id, step > 0}});
}

void ChatFolders::set_membership(const std::string& room_id, const std::string& folder_id, bool included) {
    apply_edit(folders::Edit{folders::Edit::Membership{folder_id, room_id, included}});
}

void ChatFolders::save_cache() {
    const kivo::folders::Cache cache{document_, pending_, user_id_};
    // Written whole or not at all: a torn file would lose the queued edits at the next start.
    // A failure keeps the state in memory, and the next save tries again.
    (void)write_file_atomic(cache_path_, kivo::folders::serialize_folder_cache(cache));
}

void ChatFolders::sync() {
    if (syncing_) return;
    syncing_ = true;
    // The store owns the task: dropping the store ends it at its next step, and a backend run
    // already started finishes on the client thread with its result ignored.
    sync_task_.start([this]() -> ViewCoroutine {
        while (true) {
            // pending_ can grow while the round trip is awaited, so this copy records exactly
            // which edits were sent.
            std::vector<folders::Edit> sent = pending_;
            Result<folders::FolderDocument> result = fail("");
            try {
                // The job captures copies and not the store, because it runs on another thread and
                // can outlive it.
                auto job = [client = client_, edits = sent] { return backend::update_chat_folders(client, edits); };
                auto task = runtime_.spawn(std::move(job));
                result = co_await std::move(task);
            } catch (const std::exception& e) {
                // An exception becomes a failed result so that finish_sync still runs and clears
                // syncing_; if it stayed set, every later sync would return at once.
                result = fail(Error(e.what()));
            }
            if (!finish_sync(std::move(result), sent)) co_return;
        }
    });
}

// New edits are appended at the back, so the sent ones are the front of pending_. With 2 sent and
// 1 added meanwhile, the first 2 are dropped, the third is replayed on the server's document and
// the result is true. A failure leaves the queue whole and returns false, which ends the loop; the
// edits wait for the next sync instead of being retried at once.
bool ChatFolders::finish_sync(Result<folders::FolderDocument> result, const std::vector<folders::Edit>& sent) {
    bool again = false;
    if (result) {
        const auto confirmed = std::min(sent.size(), pending_.size());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(confirmed));
        for (const auto& edit : pending_) folders::Edit::apply(edit, *result);
        document_ = std::move(*result);
        sync_error_.reset();
        save_cache();
        again = !pending_.empty();
    } else {
        log::get("kivo::ui::chat_folders")->warn("папки: {}", result.error().display());
        sync_error_ = std::string(kFolderSyncErrorText);
    }
    // While another pass is due the flag stays set, so a sync called from a changed handler cannot
    // start a second loop.
    if (!again) syncing_ = false;
    emit changed();
    return again;
}

void ChatFolders::follow_account_data() {
    auto [tx, rx] = make_channel<std::optional<Json>>();
    // The follower gets a weak pointer, so following does not extend the client's life.
    auto follow = [client = std::weak_ptr<mx::Client>(client_), tx] { return follow_synced_document(client, tx); };
    auto following = runtime_.spawn(std::move(follow));
    (void)following;
    account_data_task_.start([this, rx = std::move(rx)]() mutable -> ViewCoroutine {
        bool first = true;  // the periodic sync fetches at start anyway
        // Two levels of optional: an empty outer one means the channel has ended, an empty inner
        // one that the account has no folder document.
        while (auto content = co_await rx.next()) {
            if (!std::exchange(first, false)) synced_document_changed(*content);
        }
    });
}

// Another client (or our own write) changed the document: fetch and merge unless it is what we
// already show.
void ChatFolders::synced_document_changed(const std::optional<Json>& content) {
    // With edits pending, the local document may differ from the server's, so comparing them would
    // prove nothing and a sync is started. With none pending, the echo of our own write equals
    // document_ and costs no further round trip.
    if (content && pending_.empty()) {
        auto parsed = kivo::folders::parse_folder_document(
            content->dump(-1, ' ', false, Json::error_handler_t::replace));
        if (parsed && *parsed == document_) return;
    }
    sync();
}

}  // namespace kivo::ui::chat_folders
