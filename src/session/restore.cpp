#include "session/restore.h"

#include "core/files.h"
#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/store/state_store.h"
#include "session/stores.h"

namespace kivo::session {

namespace {

// True only when the store's database is certainly gone (not merely unreadable): a login resumed
// on a new, empty store would make a new encryption identity under the old device id.
bool store_is_gone(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(folder / mx::store::StateStore::kFileName, ec);
    return st.type() == std::filesystem::file_type::not_found;
}

}  // namespace

QCoro::Task<Result<std::shared_ptr<ActiveSession>>> restore_session(Runtime handle, std::filesystem::path data_dir,
                                                                    SessionOptions options) {
    auto path = session_path(data_dir);
    auto read = [path] { return read_file(path); };
    auto reading = handle.spawn_blocking(std::move(read));
    Result<std::string> bytes = co_await std::move(reading);
    if (!bytes) {
        if (!is_not_found(bytes.error())) co_return fail(std::move(bytes.error()));
        auto cleaning = delete_old_stores(handle, data_dir, std::nullopt);
        co_await std::move(cleaning);
        co_return std::shared_ptr<ActiveSession>{};
    }

    auto decoded = decode_session_file(*bytes, options.protect);
    if (!decoded) co_return fail(std::move(decoded.error()));
    if (decoded->plain) {
        // The bytes as read, so unknown keys and spacing survive inside the protection.
        auto sealed = protect_with_magic(*bytes, options.protect);
        if (!sealed) co_return fail(std::move(sealed.error()));
        auto write = [path, sealed = std::move(*sealed)] { return write_session_file(path, sealed); };
        auto writing = handle.spawn_blocking(std::move(write));
        auto written = co_await std::move(writing);
        if (!written) co_return fail(std::move(written.error()));
    }
    mx::detail::cleanse(bytes->data(), bytes->size());
    StoredSession stored = std::move(decoded->stored);

    auto cleaning = delete_old_stores(handle, data_dir, stored.store);
    co_await std::move(cleaning);

    const auto folder = store_path(data_dir, stored.store);
    auto probe = [folder] { return store_is_gone(folder); };
    auto probing = handle.spawn_blocking(std::move(probe));
    if (co_await std::move(probing))
        co_return fail(
            "хранилище этого входа пропало, а с новым пустым шифрование не работало бы. Войдите снова: "
            "программа войдёт как новое устройство");
    mx::ClientBuilder builder;
    builder.homeserver_url(QUrl(QString::fromStdString(stored.homeserver)))
        .sqlite_store(folder, stored.passphrase)
        .request_config(options.request)
        .versions_beside();
    auto building = builder.build();
    auto built = co_await std::move(building);
    if (!built) co_return fail(std::move(built.error()));
    std::shared_ptr<mx::Client> client = *built;

    auto restoring = client->restore_session(stored.session);
    auto restored = co_await std::move(restoring);
    if (!restored) {
        auto closing = client->shutdown();
        co_await std::move(closing);
        co_return fail(std::move(restored.error()));
    }
    save_renewed_tokens(*client, handle, data_dir, stored.homeserver, stored.store, stored.passphrase, options.protect);
    // The cached rooms are known: the session is handed over now, and the sync, the key upload
    // and the versions run beside it, so the list shows even when the server never answers.
    auto starting = start_services(handle, data_dir, folder, client, std::move(options), {}, ServerWait::Beside);
    co_return co_await std::move(starting);
}

}  // namespace kivo::session
