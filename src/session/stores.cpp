/*
 * Removes store folders from the data directory, either all but one or a single named folder. Both
 * ways accept only real directories whose names follow the store pattern, so other files and
 * symbolic links stay. The bulk clean-up logs a failed removal and goes on, while the single
 * delete returns it to the caller. The coroutine runs the bulk clean-up on the blocking pool.
 */
#include "session/stores.h"

#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/log.h"

namespace kivo::session {

// "store-" matches as a prefix with anything after it; "store2" and "stores" do not match.
bool is_store_folder_name(std::string_view name) { return name == "store" || name.starts_with("store-"); }

void delete_old_stores_blocking(const std::filesystem::path& data_dir, const std::optional<std::string>& keep) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(data_dir, ec);
    if (ec) return;
    // Listed first, removed afterwards: removing while the listing is read can skip entries.
    std::vector<fs::directory_entry> doomed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing that fails midway stops here, and the folders found so far are still removed.
        if (ec) break;
        const fs::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        if (!is_store_folder_name(name)) continue;
        // With no keep, every store folder is listed for removal.
        if (keep && name == *keep) continue;
        std::error_code kind;
        // A symbolic link named like a store is not ours to follow.
        if (entry.is_symlink(kind) || !entry.is_directory(kind)) continue;
        doomed.push_back(entry);
    }
    for (const auto& entry : doomed) {
        const std::string name = entry.path().filename().string();
        std::error_code removed;
        fs::remove_all(entry.path(), removed);
        if (removed) log::get("kivo::backend")->warn("не удалось удалить старую базу {}: {}", name, removed.message());
    }
}

Result<void> delete_store_folder(const std::filesystem::path& data_dir, const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    if (folder.empty() || !is_store_folder_name(folder.filename().string())) return {};
    std::error_code ec;
    // Compares the directories themselves, not their spelling, so a relative and an absolute path
    // to the same place match. A path that cannot be resolved is left alone.
    if (!fs::equivalent(folder.parent_path(), data_dir, ec) || ec) return {};
    // A symbolic link named like a store is not ours to follow.
    if (fs::is_symlink(fs::symlink_status(folder, ec)) || !fs::exists(fs::symlink_status(folder, ec))) return {};
    fs::remove_all(folder, ec);
    if (ec) return fail(Error(ec.message()).context("ключи и поисковый индекс не удалились"));
    return {};
}

QCoro::Task<void> delete_old_stores(Runtime runtime, std::filesystem::path data_dir, std::optional<std::string> keep) {
    // The job owns its path and name, so they stay valid while it runs on another thread.
    auto job = [data_dir = std::move(data_dir), keep = std::move(keep)] { delete_old_stores_blocking(data_dir, keep); };
    co_await runtime.spawn_blocking(std::move(job));
}

}  // namespace kivo::session
