#pragma once
// The chat folders in the account data "chat.kivo.folders": pending edits are replayed on the
// server's newest document, never a stale local copy written over it. Client thread.
#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "folders/folders.h"
#include "matrix/client/client.h"

namespace kivo::backend {

inline constexpr const char* kFoldersType = "chat.kivo.folders";

// Fetches the document from the server, applies `edits` in order and uploads the result (nothing is
// written for no edits). A document that cannot be read fails the run before anything is written.
QCoro::Task<Result<folders::FolderDocument>> update_chat_folders(std::shared_ptr<mx::Client> client,
                                                                 std::vector<folders::Edit> edits);

}  // namespace kivo::backend
