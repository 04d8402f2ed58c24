#pragma once
// Whole media files of messages: the bytes in memory (for the viewer and players) or saved to a
// file the user chose. Client thread only.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include "content/message_content.h"
#include "core/error.h"
#include "core/result_task.h"
#include "matrix/client/client.h"

namespace kivo::backend {

inline constexpr const char* kNoMediaSource = "у сообщения нет файла";
inline constexpr const char* kNoSavePath = "не указан файл для сохранения";

// The plain content of an "mxc://" source or of an encrypted file (its hash checked before any
// byte is returned). Plain files may come from the session's media cache.
QCoro::Task<Result<QByteArray>> download_media(std::shared_ptr<mx::Client> client, content::MediaSource source);

// Streams the file into a temporary file beside `path` (decrypting chunk by chunk, the hash checked
// at the end) and renames it over `path` only when complete. A failure removes the temporary file
// and leaves an existing file at `path` as it was. A folder that is missing or closed to writing, and
// a file that cannot be written, fail with a Russian text naming it.
QCoro::Task<Result<void>> save_media_to_file(std::shared_ptr<mx::Client> client, content::MediaSource source,
                                             std::string path);

// What a save that could not write its file says: no space on the disk (the write said so, or
// hardly any is free), else that the file could not be written. `cause` is the failure of the layer below.
Error file_write_error(const Error& cause, const std::filesystem::path& target);

// The name offered in a save dialog for a sender's file name: its last path component, without
// control or direction-changing characters and without leading dots or spaces. Empty when nothing
// usable is left.
std::string suggested_file_name(std::string_view name);

}  // namespace kivo::backend
