#pragma once
// Writes whose answer carries nothing we need ({}), sent so that a cut connection is a failure: Qt
// can report a connection that closed without an answer as an empty 200, which would otherwise read
// as done. Every Matrix answer has a JSON body, at least "{}". Client thread.
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "matrix/client/client.h"
#include "matrix/http/endpoint.h"
#include "matrix/http/http_client.h"

namespace kivo::backend {

// Idempotent PUT or DELETE; a 2xx answer without a body is an error. `missing_ok`: a 404 answer
// counts as done (deleting what is already gone).
QCoro::Task<Result<void>> checked_write(std::shared_ptr<mx::Client> client, mx::http::Method method,
                                        mx::http::Endpoint endpoint, std::optional<nlohmann::ordered_json> body,
                                        bool missing_ok = false);

}  // namespace kivo::backend
