/*
 * Completes with a null session without looking at the path.
 */
#include "ui/app/restore.h"

namespace kivo::ui {

QCoro::Task<RestoreOutcome> restore_saved_login(std::filesystem::path) {
    co_return Restored{};
}

}  // namespace kivo::ui
