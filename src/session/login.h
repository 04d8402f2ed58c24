#pragma once
// Password sign-in and the homeserver's ways of signing in.
#include <filesystem>
#include <memory>
#include <string>

#include <QCoroTask>

#include "core/error.h"
#include "core/runtime.h"
#include "session/services.h"

namespace kivo::session {

struct LoginTypes {
    bool password = false;
    bool sso = false;
    bool operator==(const LoginTypes&) const = default;
};

// Asks the server (a server name, looked up, or a homeserver URL) how one signs in. Client thread.
QCoro::Task<Result<LoginTypes>> fetch_login_types(std::string server, mx::http::RequestConfig request = {});

// Signs in on a fresh encrypted store, saves the login and starts the session. Earlier store
// folders are removed only once the new login is saved; a failed sign-in removes only its own new
// folder. Client thread.
QCoro::Task<Result<std::shared_ptr<ActiveSession>>> login(Runtime handle, std::filesystem::path data_dir,
                                                          std::string server, std::string user_name,
                                                          mx::SecretString password, std::string recovery_key,
                                                          SessionOptions options = {});

// What a sign-in returns when the typed recovery key did not unlock recovery: "ключ восстановления
// не подошёл" over a Russian sentence for the cause (the library's kind and reason stay).
Error recovery_key_refused(const Error& library_error);

// The sign-in request itself was refused for its credentials: HTTP 403 with M_FORBIDDEN from /login.
bool is_wrong_credentials(const Error& error);

}  // namespace kivo::session
