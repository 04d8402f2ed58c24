#include "session/logout.h"

#include <system_error>

#include <spdlog/spdlog.h>

#include "core/log.h"
#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/client/recovery.h"
#include "matrix/client/sync_service.h"
#include "matrix/client/verification_service.h"
#include "search/index.h"
#include "session/stores.h"

namespace kivo::session {

QCoro::Task<Result<LogoutReport>> logout(std::shared_ptr<ActiveSession> session) {
    session->scope->cancel();
    auto stopping = stop_sync_service(session->sync_service);
    co_await std::move(stopping);

    auto signing_out = session->client->logout();
    auto signed_out = co_await std::move(signing_out);
    LogoutReport report;
    if (!signed_out) {
        log::get("kivo::backend")->warn("сервер не подтвердил выход: {}", signed_out.error().display());
        report.server_error = signed_out.error();
    }

    if (session->search_index) {
        auto index = std::move(session->search_index);
        auto close = [index] { index->with_state([](search::IndexState& state) { state.clear(); }); };
        auto closing = session->handle.spawn_blocking(std::move(close));
        co_await std::move(closing);
    }
    auto shutting = session->client->shutdown();
    co_await std::move(shutting);
    // Letting go of the encryption ends what follows it (the verification forwarder among them).
    session->encryption = {};

    auto remove = [dir = session->data_dir] { return delete_session_file(dir); };
    auto removing = session->handle.spawn_blocking(std::move(remove));
    auto removed = co_await std::move(removing);
    if (!removed) {
        log::get("kivo::backend")->error("выход: {}", removed.error().display());
        co_return fail(removed.error());
    }
    // The confirmation promised that this device's keys and its search index go: the whole store
    // folder, now that nothing of the session writes into it any more.
    auto wipe = [dir = session->data_dir, folder = session->store_folder] { return delete_store_folder(dir, folder); };
    auto wiping = session->handle.spawn_blocking(std::move(wipe));
    auto wiped = co_await std::move(wiping);
    if (!wiped) {
        log::get("kivo::backend")->error("выход: {}", wiped.error().display());
        co_return fail(wiped.error());
    }
    co_return report;
}

}  // namespace kivo::session
