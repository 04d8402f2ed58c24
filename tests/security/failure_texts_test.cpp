// Every failure the security dialog can show reads as Russian advice: no English of the library, no
// internal names, whatever kind of error the service meets.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "matrix/core/error.h"
#include "matrix/crypto/verification/verification.h"
#include "security/failure_texts.h"

namespace kivo::security {
namespace {

// Russian for the person: Cyrillic words, no Latin letters, no code names.
void expect_russian(const std::string& text, const std::string& what) {
    EXPECT_FALSE(text.empty()) << what;
    bool cyrillic = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        EXPECT_FALSE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') << what << ": " << text;
        if (c == 0xD0 || c == 0xD1) cyrillic = true;
    }
    EXPECT_TRUE(cyrillic) << what << ": " << text;
}

mx::HttpFailure http(int status, std::string errcode) {
    return mx::HttpFailure{status, std::move(errcode), "Internal error", std::nullopt, false};
}

struct Case {
    std::string name;
    Error error;
};

// Every kind of the library's errors, each crypto reason, the HTTP answers that differ, and an
// error with context around it as the layers below add it.
std::vector<Case> every_error() {
    std::vector<Case> cases;
    for (auto kind :
         {mx::ErrorKind::Network, mx::ErrorKind::Timeout, mx::ErrorKind::Identifier, mx::ErrorKind::Json,
          mx::ErrorKind::Store, mx::ErrorKind::InvalidState, mx::ErrorKind::ItemNotFound, mx::ErrorKind::WrongRoomState,
          mx::ErrorKind::NotFound, mx::ErrorKind::Cancelled, mx::ErrorKind::Unsupported, mx::ErrorKind::Crypto})
        cases.push_back({std::string(mx::to_string(kind)), mx::make_error(kind, "something failed")});
    for (auto reason :
         {mx::CryptoError::WrongRecoveryKey, mx::CryptoError::InvalidRecoveryKey, mx::CryptoError::NoDefaultKey,
          mx::CryptoError::KeyMismatch, mx::CryptoError::Replay, mx::CryptoError::InvalidSignature,
          mx::CryptoError::MacMismatch, mx::CryptoError::HashMismatch, mx::CryptoError::UnknownSession,
          mx::CryptoError::Olm, mx::CryptoError::Other, mx::CryptoError::Malformed})
        cases.push_back(
            {"crypto " + std::string(mx::to_string(reason)), mx::crypto_error(reason, "no secret storage key")});
    for (const auto& [status, code] : std::vector<std::pair<int, std::string>>{{500, "M_UNKNOWN"},
                                                                               {429, "M_LIMIT_EXCEEDED"},
                                                                               {401, "M_UNKNOWN_TOKEN"},
                                                                               {403, "M_FORBIDDEN"},
                                                                               {404, "M_NOT_FOUND"},
                                                                               {400, "M_BAD_JSON"}})
        cases.push_back({"http " + std::to_string(status), mx::http_error(http(status, code))});
    cases.push_back({"uia", mx::uia_error(http(401, "M_FORBIDDEN"), mx::UiaInfo{})});
    cases.push_back({"in context", mx::crypto_error(mx::CryptoError::WrongRecoveryKey,
                                                    "the recovery key does not "
                                                    "match")
                                       .context("recover")});
    return cases;
}

TEST(FailureTexts, RecoveryFailuresAreRussianForEveryErrorKind) {
    for (const auto& c : every_error()) expect_russian(recovery_failure_text(c.error), c.name);
}

TEST(FailureTexts, VerificationFailuresAreRussianForEveryErrorKind) {
    for (const auto& c : every_error()) expect_russian(verification_failure_text(c.error), c.name);
    // The service's own texts pass as they are.
    EXPECT_EQ(verification_failure_text(Error("запрос уже недействителен")), "запрос уже недействителен");
}

TEST(FailureTexts, CancellationsAreRussianForEveryCode) {
    namespace cc = mx::crypto::cancel_code;
    for (const char* code : {cc::kUser, cc::kTimeout, cc::kUnknownTransaction, cc::kUnknownMethod,
                             cc::kUnexpectedMessage, cc::kKeyMismatch, cc::kUserMismatch, cc::kInvalidMessage,
                             cc::kAccepted, cc::kMismatchedCommitment, "org.example.unknown", ""})
        for (bool ours : {false, true}) {
            auto text = cancellation_text(code, ours);
            expect_russian(text, code);
            // Only a rejected comparison may read as one: the screen explains those on its own.
            EXPECT_EQ(text.find("совпали"), std::string::npos) << code;
        }
    EXPECT_NE(cancellation_text(cc::kUser, true), cancellation_text(cc::kUser, false));
}

// What the person can do differs with the cause, and is said in the words the dialog uses.
TEST(FailureTexts, RecoveryTextsTellTheCausesApart) {
    struct Row {
        Error error;
        const char* says;
    };
    const std::vector<Row> rows = {
        {mx::crypto_error(mx::CryptoError::NoDefaultKey, "no secret storage key"), "нет хранилища ключей"},
        {mx::crypto_error(mx::CryptoError::WrongRecoveryKey, "x"), "от другого хранилища"},
        {mx::crypto_error(mx::CryptoError::InvalidRecoveryKey, "x"), "файл мог повредиться"},
        {mx::crypto_error(mx::CryptoError::KeyMismatch, "x"), "сменились"},
        {mx::make_error(mx::ErrorKind::Network, "connection refused"), "нет связи с сервером"},
        {mx::http_error(http(502, "M_UNKNOWN")), "сервер"},
    };
    for (const auto& r : rows)
        EXPECT_NE(recovery_failure_text(r.error).find(r.says), std::string::npos)
            << r.says << " / " << recovery_failure_text(r.error);
}

}  // namespace
}  // namespace kivo::security
