#pragma once
// Resuming the saved login at start-up.
#include <filesystem>
#include <memory>

#include <QCoroTask>

#include "core/error.h"
#include "core/runtime.h"
#include "session/services.h"

namespace kivo::session {

// Null: there is no saved login (every store folder is then removed). An error: a saved login
// exists but cannot be resumed; nothing is deleted then. Runs on the client thread; needs no
// network (the cached rooms come from the store, the sync starts when the server answers).
QCoro::Task<Result<std::shared_ptr<ActiveSession>>> restore_session(Runtime handle, std::filesystem::path data_dir,
                                                                    SessionOptions options = {});

}  // namespace kivo::session
