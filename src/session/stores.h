#pragma once
// Store folders in the data directory: "store" and "store-<ms>", each with a session's encrypted
// stores and its search index.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <QCoroTask>

#include "core/error.h"
#include "core/runtime.h"

namespace kivo::session {

bool is_store_folder_name(std::string_view name);

// Deletes every store folder except `keep`, one after another; a folder that cannot be removed is
// logged and skipped, an unreadable data directory ends the clean-up quietly. Blocking.
void delete_old_stores_blocking(const std::filesystem::path& data_dir, const std::optional<std::string>& keep);
// Deletes one store folder with everything in it; only a store folder directly inside `data_dir`
// is touched (an empty path or any other place is left alone and is no error). Blocking.
Result<void> delete_store_folder(const std::filesystem::path& data_dir, const std::filesystem::path& folder);
// The same on the blocking pool.
QCoro::Task<void> delete_old_stores(Runtime runtime, std::filesystem::path data_dir, std::optional<std::string> keep);

}  // namespace kivo::session
