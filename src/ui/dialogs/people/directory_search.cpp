#include "ui/dialogs/people/directory_search.h"

#include <exception>
#include <utility>

#include <qcoro/qcorotimer.h>

#include "backend/people.h"

namespace kivo::ui::people {

DirectorySearch::DirectorySearch(Runtime runtime, std::shared_ptr<mx::Client> client, std::chrono::milliseconds delay,
                                 std::function<void()> found)
    : runtime_(std::move(runtime)), client_(std::move(client)), delay_(delay), found_(std::move(found)) {}

void DirectorySearch::clear() {
    results_.clear();
    task_.cancel();
}

void DirectorySearch::search(std::string query) {
    if (!client_) return;
    task_.start([this, q = std::move(query)]() -> ViewCoroutine {
        co_await QCoro::sleepFor(delay_);
        try {
            // Named first: g++ 12 destroys a temporary lambda inside a co_await expression wrongly.
            auto job = [client = client_, q] { return backend::search_users(client, q); };
            auto searching = runtime_.spawn(std::move(job));
            auto found = co_await std::move(searching);
            // A failed search keeps what was shown.
            if (!found) co_return;
            results_ = std::move(*found);
            found_();
        } catch (const std::exception&) {
            // The run time went away: the same as a failed search.
        }
    });
}

}  // namespace kivo::ui::people
