// What the sign-in form shows when the recovery key typed with the password did not unlock
// recovery: Russian advice for every kind of failure below, never the library's English.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matrix/core/error.h"
#include "session/login.h"
#include "ui/signin/login_view.h"

namespace {

using kivo::Error;

mx::HttpFailure http(int status, std::string errcode) {
    return mx::HttpFailure{status, std::move(errcode), "Internal error", std::nullopt, false};
}

TEST(SignInTexts, ARefusedRecoveryKeyIsSaidInRussianForEveryErrorKind) {
    std::vector<std::pair<std::string, Error>> cases;
    for (auto kind : {mx::ErrorKind::Http, mx::ErrorKind::Network, mx::ErrorKind::Timeout, mx::ErrorKind::UiaRequired,
                      mx::ErrorKind::Identifier, mx::ErrorKind::Json, mx::ErrorKind::Store, mx::ErrorKind::Crypto,
                      mx::ErrorKind::InvalidState, mx::ErrorKind::ItemNotFound, mx::ErrorKind::WrongRoomState,
                      mx::ErrorKind::NotFound, mx::ErrorKind::Cancelled, mx::ErrorKind::Unsupported})
        cases.emplace_back(mx::to_string(kind), mx::make_error(kind, "something failed"));
    for (auto reason : {mx::CryptoError::WrongRecoveryKey, mx::CryptoError::InvalidRecoveryKey,
                        mx::CryptoError::NoDefaultKey, mx::CryptoError::KeyMismatch, mx::CryptoError::MacMismatch,
                        mx::CryptoError::Olm, mx::CryptoError::Other, mx::CryptoError::Malformed})
        cases.emplace_back("crypto " + std::string(mx::to_string(reason)),
                           mx::crypto_error(reason, "no secret storage key").context("recover"));
    // A refusal of the server on the way: a 403 here is not a wrong password.
    for (const auto& [status, code] : std::vector<std::pair<int, std::string>>{
             {403, "M_FORBIDDEN"}, {401, "M_UNKNOWN_TOKEN"}, {429, "M_LIMIT_EXCEEDED"}, {500, "M_UNKNOWN"}})
        cases.emplace_back("http " + std::to_string(status), mx::http_error(http(status, code)).context("login"));

    for (const auto& [what, library] : cases) {
        SCOPED_TRACE(what);
        const Error returned = kivo::session::recovery_key_refused(library);
        const std::string shown = kivo::ui::sign_in_error_text(returned).toStdString();
        EXPECT_TRUE(shown.starts_with("ключ восстановления не подошёл: ")) << shown;
        EXPECT_EQ(shown.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_"), std::string::npos)
            << shown;
        EXPECT_GT(shown.size(), std::string("ключ восстановления не подошёл: ").size() + 20) << shown;
        // The cause stays for whoever decides by it.
        EXPECT_EQ(mx::kind_of(returned), mx::kind_of(library));
        EXPECT_EQ(mx::crypto_error_of(returned), mx::crypto_error_of(library));
    }
    // Each cause has its own advice; missing storage tells what to do at sign-in.
    auto text_of = [](mx::CryptoError reason) {
        return kivo::ui::sign_in_error_text(kivo::session::recovery_key_refused(mx::crypto_error(reason, "x")))
            .toStdString();
    };
    EXPECT_NE(text_of(mx::CryptoError::NoDefaultKey).find("на сервере нет хранилища ключей"), std::string::npos);
    EXPECT_NE(text_of(mx::CryptoError::NoDefaultKey).find("Войдите без ключа"), std::string::npos);
    EXPECT_NE(text_of(mx::CryptoError::WrongRecoveryKey), text_of(mx::CryptoError::InvalidRecoveryKey));
    EXPECT_NE(text_of(mx::CryptoError::WrongRecoveryKey), text_of(mx::CryptoError::NoDefaultKey));
}

}  // namespace
