#include "session/restore.h"

#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "core/files.h"
#include "core/held_registry.h"
#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/store/state_store.h"
#include "matrix/store/store_key.h"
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

// What the begun steps found: the file as read, and, when it was read, what it said.
struct Begun {
    Result<std::string> bytes;
    std::optional<Result<DecodedSessionFile>> decoded;
    std::shared_ptr<mx::store::StoreKeyDerivation> key;
};

// Starts the store key's derivation for the login in `decoded`.
std::shared_ptr<mx::store::StoreKeyDerivation> derive_store_key(const std::filesystem::path& data_dir,
                                                                const DecodedSessionFile& decoded) {
    if (!decoded.stored.passphrase) return nullptr;
    const auto file = store_path(data_dir, decoded.stored.store) / mx::store::StateStore::kFileName;
    if (auto started = mx::store::StoreKeyDerivation::find(file)) return started;
    return mx::store::StoreKeyDerivation::start(file, decoded.stored.passphrase->view());
}

Begun read_and_decode(const std::filesystem::path& data_dir, const ProtectFn& protect) {
    Begun out{read_file(session_path(data_dir)), std::nullopt, nullptr};
    if (!out.bytes) return out;
    out.decoded = decode_session_file(*out.bytes, protect);
    if (*out.decoded) out.key = derive_store_key(data_dir, **out.decoded);
    return out;
}

}  // namespace

class BegunRestore {
public:
    BegunRestore(std::filesystem::path data_dir, ProtectFn protect) : data_dir_(std::move(data_dir)) {
        auto job = [dir = data_dir_, protect = std::move(protect)] { return read_and_decode(dir, protect); };
        try {
            begun_ = std::async(std::launch::async, std::move(job));
        } catch (const std::system_error&) {
            // No thread to be had: the restore does the steps itself.
        }
    }
    ~BegunRestore() {
        if (!begun_.valid()) return;
        try {
            auto left = begun_.get();
            if (left.bytes) mx::detail::cleanse(left.bytes->data(), left.bytes->size());
        } catch (...) {
            // Steps that failed left nothing to wipe.
        }
    }
    BegunRestore(const BegunRestore&) = delete;
    BegunRestore& operator=(const BegunRestore&) = delete;

    const std::filesystem::path& data_dir() const { return data_dir_; }
    // Once: what the steps found (waiting for them); nothing if they were taken or never ran.
    std::optional<Begun> take() {
        std::lock_guard lock(mutex_);
        if (!begun_.valid()) return std::nullopt;
        return begun_.get();
    }

private:
    std::filesystem::path data_dir_;
    std::mutex mutex_;
    std::future<Begun> begun_;
};

namespace {

HeldRegistry<BegunRestore>& begun_restores() {
    static HeldRegistry<BegunRestore> b;
    return b;
}

std::shared_ptr<BegunRestore> find_begun(const std::filesystem::path& data_dir) {
    return begun_restores().find([&](const BegunRestore& begun) { return begun.data_dir() == data_dir; });
}

}  // namespace

std::shared_ptr<BegunRestore> begin_restore(std::filesystem::path data_dir, ProtectFn protect) {
    auto begun = std::make_shared<BegunRestore>(std::move(data_dir), std::move(protect));
    begun_restores().add(begun);
    return begun;
}

QCoro::Task<Result<std::shared_ptr<ActiveSession>>> restore_session(Runtime handle, std::filesystem::path data_dir,
                                                                    SessionOptions options) {
    auto path = session_path(data_dir);
    std::optional<Begun> begun;
    if (auto started = find_begun(data_dir)) {
        auto wait = [started] { return started->take(); };
        auto waiting = handle.spawn_blocking(std::move(wait));
        auto taken = co_await std::move(waiting);
        begun = std::move(taken);
    }
    if (!begun) {
        auto read_job = [path] { return read_file(path); };
        auto reading = handle.spawn_blocking(std::move(read_job));
        // Named first: GCC 12 destroys a temporary holding a co_await result twice.
        auto read = co_await std::move(reading);
        begun.emplace();
        begun->bytes = std::move(read);
    }
    Result<std::string>& bytes = begun->bytes;
    if (!bytes) {
        if (!is_not_found(bytes.error())) co_return fail(std::move(bytes.error()));
        auto cleaning = delete_old_stores(handle, data_dir, std::nullopt);
        co_await std::move(cleaning);
        co_return std::shared_ptr<ActiveSession>{};
    }

    if (!begun->decoded) begun->decoded = decode_session_file(*bytes, options.protect);
    auto& decoded = *begun->decoded;
    if (!decoded) co_return fail(std::move(decoded.error()));
    const auto folder = store_path(data_dir, decoded->stored.store);
    // The store key is derived from here on (or since start-up), beside the clean-up, the checks
    // and the client's set-up; the store's open, in the build, takes it.
    auto key_ahead = begun->key ? begun->key : derive_store_key(data_dir, *decoded);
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
    key_ahead.reset();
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
