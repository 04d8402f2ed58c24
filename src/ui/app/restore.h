#pragma once
// Restoring the saved login at start-up. For now nothing is ever saved, so this always reports
// that there is no saved login; the session layer replaces it.
#include <filesystem>
#include <memory>

#include <QCoroTask>

#include "core/error.h"

namespace kivo {
struct ActiveSession;  // the signed-in session (session layer)
}

namespace kivo::ui {

struct Restored {
    std::shared_ptr<ActiveSession> session;  // null: there is no saved login
};
using RestoreOutcome = Result<Restored>;

QCoro::Task<RestoreOutcome> restore_saved_login(std::filesystem::path data_dir);

}  // namespace kivo::ui
