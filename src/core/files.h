#pragma once
// Whole-file reads and crash-safe whole-file writes (POSIX calls; a Windows build needs its own
// files_windows.cpp with ReplaceFileW/MoveFileExW).
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kivo {

// Writes `bytes` to a temporary file in the target's folder, fsyncs it and renames it over the
// target, so a crash at any moment leaves either the old or the new file, never a truncated one.
// A private file is created 0600 and a missing parent folder 0700; a public file gets 0644 and
// its missing parents 0755; the umask changes none of these.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, bool private_file = true);

// Creates the folder and its missing parents, 0700 each when private (0755 otherwise), whatever
// the umask. An existing folder is left as it is.
Result<void> create_dirs(const std::filesystem::path& dir, bool private_dir = true);

// Opens a file of ours for writing, creating it when missing: never through a symlink, only a
// regular file owned by us, and 0600 whatever the umask (an existing file is narrowed to 0600).
// With `append` every write goes to the end of what the file holds. The caller closes the descriptor.
Result<int> open_private_file(const std::filesystem::path& path, bool append = false);

// Reads the whole file. A missing file fails with the cause "<path>: file not found" (check with
// is_not_found(), not by the text).
Result<std::string> read_file(const std::filesystem::path& path);

// True when the error is read_file's "the file does not exist".
bool is_not_found(const Error& error);

namespace detail {
// Test hook: when set, write_file_atomic stops right before the rename step and fails, as if the
// process had died there.
void set_fail_before_rename(bool on);
}  // namespace detail

}  // namespace kivo
