#pragma once
// The one store of the user's chat folders while signed in. Every change is applied to the local
// document at once, queued, written to the cache file and later replayed on the server's newest
// document, so nothing made here is lost to a failed connection, a restart or another client's
// change. UI thread; only the server round trip runs on the client thread.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>

#include "core/error.h"
#include "core/runtime.h"
#include "core/view_task.h"
#include "folders/folders.h"

namespace mx {
class Client;
}

namespace kivo::ui::chat_folders {

// Shown while the last sync failed; the error itself goes to the log.
inline constexpr std::string_view kFolderSyncErrorText =
    "Папки сохранены на этом компьютере. Не удалось синхронизировать с сервером; повторим автоматически.";

// The user id with every character other than an ASCII letter or digit turned into one "_".
std::string folder_cache_file_stem(std::string_view user_id);
// "folders-<stem>.json".
std::string folder_cache_file_name(std::string_view user_id);
// A random upper-case version-4 UUID text (36 characters).
std::string new_folder_id();

struct ChatFoldersOptions {
    std::chrono::milliseconds periodic{30000};  // a fetch brings in other devices' changes
    std::chrono::milliseconds debounce{300};    // a burst of edits leads to one sync
};

class ChatFolders : public QObject {
    Q_OBJECT

public:
    // Loads the cache file of `user_id` in `data_dir` (synchronously; a file that cannot be used, or
    // one another account wrote, gives an empty store and is kept aside as "<name>.bad") and starts
    // the periodic sync.
    ChatFolders(Runtime runtime, std::shared_ptr<mx::Client> client, const std::filesystem::path& data_dir,
                std::string_view user_id, ChatFoldersOptions options = {}, QObject* parent = nullptr);
    ~ChatFolders() override;

    const folders::FolderDocument& document() const { return document_; }
    const std::vector<folders::Edit>& pending() const { return pending_; }
    const std::optional<std::string>& sync_error() const { return sync_error_; }
    bool syncing() const { return syncing_; }
    const std::filesystem::path& cache_path() const { return cache_path_; }
    const std::string& user_id() const { return user_id_; }

    // The road of every change: applied locally, queued, cached, announced, synced shortly after.
    void apply_edit(folders::Edit edit);
    // The new folder's id, or none when the name is refused.
    std::optional<std::string> create_folder(std::string_view name, std::optional<std::string> room_id = std::nullopt);
    // False when the name is refused.
    bool rename_folder(const std::string& id, std::string_view name);
    void delete_folder(const std::string& id);
    // One place left (-1) or right (+1); nothing at either end or for an unknown folder.
    void move_folder(const std::string& id, int step);
    void set_membership(const std::string& room_id, const std::string& folder_id, bool included);
    // Starts a sync unless one is running.
    void sync();
    void save_cache();
    // Takes a sync's outcome for the edits it sent; true when edits made meanwhile need another pass.
    bool finish_sync(Result<folders::FolderDocument> result, const std::vector<folders::Edit>& sent);

signals:
    void changed();

private:
    void load_cache();
    void follow_account_data();
    void synced_document_changed(const std::optional<nlohmann::ordered_json>& content);

    Runtime runtime_;
    std::shared_ptr<mx::Client> client_;
    ChatFoldersOptions options_;
    folders::FolderDocument document_;
    std::vector<folders::Edit> pending_;
    std::string user_id_;
    std::filesystem::path cache_path_;
    std::optional<std::string> sync_error_;
    bool syncing_ = false;

    ViewTask periodic_task_;
    ViewTask debounce_task_;
    ViewTask sync_task_;
    ViewTask account_data_task_;
};

}  // namespace kivo::ui::chat_folders
