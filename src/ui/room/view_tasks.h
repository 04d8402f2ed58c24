#pragma once
// The room view's short tasks (pages, previews, sends, read markers): finished ones are dropped at
// every start, so a room open for hours holds only the running ones; all end with the view.
#include <cstddef>
#include <list>
#include <utility>

#include "core/view_task.h"

namespace kivo::ui::room {

class ViewTasks {
public:
    template <class F>
    void start(F&& fn) {
        prune();
        tasks_.emplace_back();
        tasks_.back().start(std::forward<F>(fn));
    }
    void prune() {
        tasks_.remove_if([](const ViewTask& t) { return !t.running(); });
    }
    std::size_t size() const { return tasks_.size(); }

private:
    std::list<ViewTask> tasks_;
};

}  // namespace kivo::ui::room
