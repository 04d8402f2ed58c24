#pragma once
// The user-directory search behind a person dialog's search field: the server is asked after a
// pause in typing, a newer query drops the one under way, and a failed search keeps what was found
// before. `found` runs on the UI thread after each answer that replaced the results. UI thread.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "core/view_task.h"
#include "matrix/client/client.h"
#include "ui/dialogs/people/people.h"

namespace kivo::ui::people {

class DirectorySearch {
public:
    DirectorySearch(Runtime runtime, std::shared_ptr<mx::Client> client, std::chrono::milliseconds delay,
                    std::function<void()> found);

    // Searches for the (trimmed) query after the delay.
    void search(std::string query);
    // No search: the results go and a search under way is dropped.
    void clear();
    const std::vector<Contact>& results() const { return results_; }

private:
    Runtime runtime_;
    std::shared_ptr<mx::Client> client_;
    std::chrono::milliseconds delay_;
    std::function<void()> found_;
    std::vector<Contact> results_;
    ViewTask task_;
};

}  // namespace kivo::ui::people
