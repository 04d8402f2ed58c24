#include "core/view_task.h"

#include "core/log.h"

namespace kivo::detail {

void drop(const std::shared_ptr<ViewTaskState>& state) {
    if (state->dropped) return;
    state->dropped = true;
    // Suspended on a Channel/Watch wait: nothing else holds the frame, destroy it now. Otherwise
    // the next resumption unwinds it.
    if (state->handle && !state->running && state->drop_safe) {
        auto h = std::exchange(state->handle, {});
        h.destroy();
    }
}

void report_view_task_exception(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const ViewTaskDropped&) {
        // the normal end of a dropped task
    } catch (const std::exception& ex) {
        log::get("kivo::ui")->error("задача представления завершилась исключением: {}", ex.what());
    } catch (...) {
        log::get("kivo::ui")->error("задача представления завершилась исключением");
    }
}

}  // namespace kivo::detail
