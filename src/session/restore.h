#pragma once
// Resuming the saved login at start-up.
#include <filesystem>
#include <memory>

#include <QCoroTask>

#include "core/error.h"
#include "core/runtime.h"
#include "session/services.h"

namespace kivo::session {

class BegunRestore;

// The steps of a restore that need no window, begun first thing at start-up on a thread of their
// own, so that they run beside the fonts and the QML engine: the saved login is read and
// unprotected, and the store key's derivation starts. The restore of `data_dir` takes them over
// (instead of doing them itself) while the handle is held; `protect` must be the one it is given.
std::shared_ptr<BegunRestore> begin_restore(std::filesystem::path data_dir, ProtectFn protect = platform_protect());

// Null: there is no saved login (every store folder is then removed). An error: a saved login
// exists but cannot be resumed; nothing is deleted then. Runs on the client thread; needs no
// network (the cached rooms come from the store, the sync starts when the server answers).
QCoro::Task<Result<std::shared_ptr<ActiveSession>>> restore_session(Runtime handle, std::filesystem::path data_dir,
                                                                    SessionOptions options = {});

}  // namespace kivo::session
