#pragma once
// Work a test hands to the client thread: a job it waits for with the event loop running, and a
// sign-in through session::login as the sign-in screen makes it.
#include <QObject>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "core/runtime.h"
#include "core/view_task.h"
#include "session/login.h"
#include "support/qt_wait.h"

namespace kivo::test {

// Runs `job` (which returns a QCoro::Task) on the client thread and gives what it gave; nullopt
// when it has not finished within `limit_ms` (its answer is then dropped).
template <class Job>
auto on_client(const Runtime& runtime, Job job, int limit_ms = 60000)
    -> std::optional<detail::TaskValue<std::invoke_result_t<Job&>>> {
    std::optional<detail::TaskValue<std::invoke_result_t<Job&>>> result;
    QObject holder;  // the waiting coroutine goes with it
    view_task(&holder, [&]() -> ViewCoroutine {
        auto task = runtime.spawn(std::move(job));
        result = co_await std::move(task);
    });
    (void)wait_until([&] { return result.has_value(); }, limit_ms);
    return result;
}

// A password sign-in on a fresh store in `data_dir`; nullopt when it has not finished in time.
inline std::optional<Result<std::shared_ptr<session::ActiveSession>>> sign_in_on_client(
    const Runtime& runtime, std::filesystem::path data_dir, std::string server_url, std::string user,
    std::string password, std::string recovery_key = {}, int limit_ms = 60000) {
    return on_client(
        runtime,
        [runtime, data_dir = std::move(data_dir), server_url = std::move(server_url), user = std::move(user),
         password = std::move(password), recovery_key = std::move(recovery_key)] {
            return session::login(runtime, data_dir, server_url, user, mx::SecretString(password), recovery_key);
        },
        limit_ms);
}

}  // namespace kivo::test
