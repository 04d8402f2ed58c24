#include "session/login.h"

#include <system_error>

#include "core/files.h"
#include "core/log.h"
#include "core/result_task.h"
#include "core/unicode.h"
#include "matrix/client/client.h"
#include "matrix/client/recovery.h"
#include "matrix/core/error.h"
#include "matrix/http/transport_failure.h"
#include "platform/platform.h"
#include "security/failure_texts.h"
#include "session/stores.h"

namespace kivo::session {

namespace {

std::string trimmed(std::string_view s) { return unicode::trim_white_space(s); }

// The context the Matrix layer puts on a failed sign-in request.
constexpr std::string_view kLoginContext = "login";

using LoginResult = Result<std::shared_ptr<ActiveSession>>;

// The same failure with a text a person reads in place of the library's chain; the kind, status
// and errcode stay, so callers still decide by them.
Error reworded(const Error& error, std::string text) {
    if (const mx::Failure* f = mx::failure_of(error)) return Error::with_payload(std::move(text), *f);
    return Error(std::move(text));
}

// Why the server could not be reached, or why what answered is not a Matrix server. A 4xx or
// an answer that is not JSON means something else lives at that address.
std::string reach_failure_text(const Error& error) {
    using mx::http::TransportFailure;
    switch (mx::http::transport_failure_of(error)) {
        case TransportFailure::Refused: return "нет соединения с сервером";
        case TransportFailure::HostNotFound: return "такого адреса нет";
        case TransportFailure::Closed: return "сервер разорвал соединение";
        case TransportFailure::Tls: return "не удалось установить защищённое соединение";
        case TransportFailure::NetworkDown: return "нет подключения к сети";
        case TransportFailure::Other: return "не удалось соединиться с сервером";
        case TransportFailure::None: break;
    }
    switch (mx::kind_of(error).value_or(mx::ErrorKind::InvalidState)) {
        case mx::ErrorKind::Timeout: return "сервер не ответил вовремя";
        case mx::ErrorKind::Identifier:
        case mx::ErrorKind::InvalidState: return "неверный адрес сервера";
        case mx::ErrorKind::Http:
        case mx::ErrorKind::NotFound: {
            const mx::HttpFailure* http = mx::http_of(error);
            if (http && http->status == 429) return "сервер перегружен, попробуйте позже";
            if (http && http->status >= 500) return "сервер временно недоступен";
            return "по этому адресу нет сервера Matrix";
        }
        case mx::ErrorKind::Json: return "по этому адресу нет сервера Matrix";
        default: return "не удалось связаться с сервером";
    }
}

// What the sign-in says when the typed recovery key opened nothing: the security dialog's words for
// the cause, and for missing key storage what to do at sign-in instead.
std::string recovery_refusal_text(const Error& error) {
    if (mx::crypto_error_of(error) == mx::CryptoError::NoDefaultKey && !mx::http_of(error))
        return "на сервере нет хранилища ключей, которое он открывает. Войдите без ключа: для нового аккаунта "
               "программа сама создаст хранилище и покажет его ключ, а вход в аккаунт, открытый на другом "
               "устройстве, подтвердите с него";
    return security::recovery_failure_text(error);
}

// A failed sign-in leaves no trace of its own: its new folder goes, every earlier one stays.
QCoro::Task<LoginResult> abandon_login(Runtime handle, std::filesystem::path folder, std::shared_ptr<mx::Client> client,
                                       Error error) {
    if (client) {
        auto closing = client->shutdown();
        co_await std::move(closing);
        client.reset();
    }
    auto remove = [folder] {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    };
    auto removing = handle.spawn_blocking(std::move(remove));
    co_await std::move(removing);
    co_return fail(std::move(error));
}

// The same after the server signed us in: the new device is signed out again first, so no
// session is left on the server that nothing here knows about.
QCoro::Task<LoginResult> abandon_signed_in(Runtime handle, std::filesystem::path folder,
                                           std::shared_ptr<mx::Client> client, Error error) {
    auto signing_out = client->logout();
    (void)co_await std::move(signing_out);
    auto failing = abandon_login(handle, std::move(folder), std::move(client), std::move(error));
    co_return co_await std::move(failing);
}

}  // namespace

QCoro::Task<Result<LoginTypes>> fetch_login_types(std::string server, mx::http::RequestConfig request) {
    mx::ClientBuilder builder;
    builder.server_name_or_homeserver_url(trimmed(server)).request_config(std::move(request));
    auto building = builder.build();
    auto built = co_await std::move(building);
    if (!built) co_return fail(std::move(built.error()));
    std::shared_ptr<mx::Client> client = *built;
    auto asking = client->login_types();
    auto types = co_await std::move(asking);
    if (!types) co_return fail(std::move(types.error()));
    LoginTypes out;
    for (const auto& t : *types) {
        if (t.type == "m.login.password") out.password = true;
        if (t.type == "m.login.sso") out.sso = true;
    }
    auto metadata = client->oauth_server_metadata();
    if (co_await std::move(metadata)) out.sso = true;
    auto closing = client->shutdown();
    co_await std::move(closing);
    co_return out;
}

QCoro::Task<Result<std::shared_ptr<ActiveSession>>> login(Runtime handle, std::filesystem::path data_dir,
                                                          std::string server, std::string user_name,
                                                          mx::SecretString password, std::string recovery_key,
                                                          SessionOptions options) {
    if (auto made = create_dirs(data_dir); !made) co_return fail(std::move(made.error()));
    std::string name = new_store_name();
    // A failed sign-in removes its folder: it must never be one that was there before.
    for (std::int64_t ms = std::stoll(name.substr(6)); std::filesystem::exists(store_path(data_dir, name));)
        name = store_name_at(++ms);
    const auto folder = store_path(data_dir, name);
    mx::SecretString passphrase = new_store_passphrase();

    mx::ClientBuilder builder;
    builder.server_name_or_homeserver_url(trimmed(server))
        .sqlite_store(folder, passphrase)
        .request_config(options.request);
    auto building = builder.build();
    auto built = co_await std::move(building);
    if (!built) {
        // The library's chain says where it failed; that is for the log, the words for the screen.
        Error failed = std::move(built.error());
        Error shown = mx::is_kind(failed, mx::ErrorKind::Store)
                          ? reworded(failed, "не удалось открыть хранилище")
                          : reworded(failed, reach_failure_text(failed)).context("сервер не найден");
        log::get("kivo::session")->warn("вход: {}: {}", shown.display(), failed.display());
        auto failing = abandon_login(handle, folder, nullptr, std::move(shown));
        co_return co_await std::move(failing);
    }
    std::shared_ptr<mx::Client> client = *built;

    // Kept (in wiped memory) for the server's password step of a first cross-signing set-up below.
    mx::SecretString account_password = password;
    auto signing_in = client->login_password(trimmed(user_name), std::move(password),
                                             std::string(platform::device_display_name()));
    auto signed_in = co_await std::move(signing_in);
    if (!signed_in) {
        Error failed = std::move(signed_in.error());
        // A refusal keeps the server's own answer; a connection lost on the way is said in words.
        if (mx::is_kind(failed, mx::ErrorKind::Network) || mx::is_kind(failed, mx::ErrorKind::Timeout)) {
            Error shown = reworded(failed, reach_failure_text(failed)).context("не удалось войти");
            log::get("kivo::session")->warn("вход: {}: {}", shown.display(), failed.display());
            failed = std::move(shown);
        }
        auto failing = abandon_login(handle, folder, client, std::move(failed));
        co_return co_await std::move(failing);
    }
    auto session = client->session();
    if (!session) {
        auto failing = abandon_login(handle, folder, client, Error("сервер не вернул сессию"));
        co_return co_await std::move(failing);
    }

    // Encryption and recovery come before the login is saved: a wrong recovery key must leave the
    // earlier login and its stores as they were, like any other failed sign-in.
    std::string key = trimmed(recovery_key);
    mx::detail::cleanse(recovery_key.data(), recovery_key.size());
    // An account with no cross-signing identity yet gets one now, while the password is at hand for
    // the server's auth step, and key storage with it. Not when a recovery key was typed: that key
    // is for storage the account already has, and a new one would make the typed key fail against
    // storage whose own key nobody saw.
    std::optional<mx::AuthData> set_up;
    if (key.empty())
        set_up = mx::AuthData{mx::auth::Password{session->user_id.str(), std::move(account_password), std::nullopt}};
    auto starting_encryption = start_encryption(client, std::move(set_up));
    auto encryption = co_await std::move(starting_encryption);
    if (!encryption) {
        mx::detail::cleanse(key.data(), key.size());
        auto failing = abandon_signed_in(handle, folder, client, std::move(encryption.error()));
        co_return co_await std::move(failing);
    }
    if (!key.empty()) {
        auto recovering = encryption->recovery->recover(mx::SecretString::take(key));
        auto recovered = co_await std::move(recovering);
        if (!recovered) {
            *encryption = {};
            // The library's words go to the log; the person reads what they can do.
            Error failed = std::move(recovered.error());
            Error shown = recovery_key_refused(failed);
            log::get("kivo::session")->warn("вход: {}: {}", shown.display(), failed.display());
            auto failing = abandon_signed_in(handle, folder, client, std::move(shown));
            co_return co_await std::move(failing);
        }
    }

    StoredSession stored{client->homeserver().toString().toStdString(), *session, name, passphrase};
    auto save = [data_dir, stored, protect = options.protect] {
        return save_stored_session(data_dir, stored, protect);
    };
    auto saving = handle.spawn_blocking(std::move(save));
    auto saved = co_await std::move(saving);
    if (!saved) {
        *encryption = {};
        auto failing = abandon_signed_in(handle, folder, client, std::move(saved.error()));
        co_return co_await std::move(failing);
    }
    // The new login is on disk: only now may the stores of earlier logins go.
    auto cleaning = delete_old_stores(handle, data_dir, name);
    co_await std::move(cleaning);

    save_renewed_tokens(*client, handle, data_dir, stored.homeserver, stored.store, stored.passphrase, options.protect);
    auto starting = start_services(handle, data_dir, folder, client, std::move(options), std::move(*encryption));
    co_return co_await std::move(starting);
}

Error recovery_key_refused(const Error& error) {
    return reworded(error, recovery_refusal_text(error)).context("ключ восстановления не подошёл");
}

bool is_wrong_credentials(const Error& error) {
    const mx::HttpFailure* http = mx::http_of(error);
    return http && http->status == 403 && http->errcode == "M_FORBIDDEN" && !error.chain().empty() &&
           error.chain().front() == kLoginContext;
}

}  // namespace kivo::session
