/*
 * Sends one write under the idempotent retry policy and reduces its answer to success or failure.
 */
#include "backend/checked_write.h"

#include "core/result_task.h"
#include "matrix/core/error.h"

namespace kivo::backend {

QCoro::Task<Result<void>> checked_write(std::shared_ptr<mx::Client> client, mx::http::Method method,
                                        mx::http::Endpoint endpoint, std::optional<nlohmann::ordered_json> body,
                                        bool missing_ok) {
    if (client->is_shut_down()) co_return mx::fail(mx::ErrorKind::Cancelled, "client closed");
    auto request = mx::http::Request::make(method, std::move(endpoint), std::move(body))
                       .with_retry(mx::http::RetryPolicy::idempotent());
    auto sending = client->http().send(std::move(request));
    auto answer = co_await std::move(sending);
    if (!answer) {
        const mx::HttpFailure* http = mx::http_of(answer.error());
        // A failure that carries no HTTP answer leaves `http` null and is passed on, even with
        // `missing_ok`.
        if (missing_ok && http && http->status == 404) co_return Result<void>{};
        co_return std::unexpected(answer.error());
    }
    // A tolerated 404 has already returned above, so its body is not checked; a success must bring
    // at least "{}".
    if (answer->body.isEmpty()) co_return mx::fail(mx::ErrorKind::Network, "empty answer");
    co_return Result<void>{};
}

}  // namespace kivo::backend
