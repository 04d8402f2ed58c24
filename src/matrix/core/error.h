#pragma once
// The Matrix layer's failure payload carried by kivo::Error, plus the helpers that build and
// classify such errors. Callers decide by structure (kind, status, errcode), never by text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "matrix/core/room_state.h"

namespace mx {

using kivo::Error;
using kivo::Result;

enum class ErrorKind {
    Http,     // non-2xx answer (HttpFailure)
    Network,  // DNS, refused, reset, TLS
    Timeout,
    UiaRequired,  // 401 with flows (UiaInfo)
    Identifier,   // malformed identifier (IdError)
    Json,
    Store,           // SQLite, sealing, wrong passphrase, newer schema
    Crypto,          // CryptoError
    InvalidState,    // not possible now: in flight, not editable
    ItemNotFound,    // timeline item or queue entry
    WrongRoomState,  // membership forbids it (RoomState)
    NotFound,        // 404 M_NOT_FOUND, unknown event
    Cancelled,       // client shut down, flow cancelled
    Unsupported,     // server lacks the feature
};

// Why an identifier did not parse.
enum class IdError {
    Empty,
    MissingSigil,
    MissingColon,
    EmptyLocalpart,
    InvalidLocalpart,
    InvalidServerName,
    TooLong,
    InvalidCharacter,
};

enum class CryptoError {
    WrongRecoveryKey,
    InvalidRecoveryKey,
    NoDefaultKey,
    KeyMismatch,
    Replay,
    InvalidSignature,
    MacMismatch,
    HashMismatch,
    UnknownSession,
    Olm,
    Other,
    // Why a room event could not be decrypted (beside Replay, Olm and UnknownSession).
    UnknownMessageIndex,
    Withheld,
    SenderDeviceNotCrossSigned,
    UnknownSenderDevice,
    Malformed,
};

struct HttpFailure {
    int status = 0;
    std::string errcode;                      // "M_UNKNOWN" when the body was not Matrix JSON
    std::string error;                        // server's text, or the HTTP reason phrase
    std::optional<std::int64_t> retry_after;  // milliseconds, from the body or the Retry-After header
    bool soft_logout = false;
};

struct UiaFlow {
    std::vector<std::string> stages;
};

struct UiaInfo {
    std::vector<UiaFlow> flows;
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    std::optional<std::string> session;
    std::vector<std::string> completed;

    // The first flow whose every stage is in `supported`; nullptr when none is.
    const UiaFlow* pick_flow(const std::vector<std::string>& supported) const;
    // Stages of `flow` not yet in `completed`, in flow order.
    std::vector<std::string> remaining(const UiaFlow& flow) const;

    // From a 401 body; nullopt when it has no "flows" array.
    static std::optional<UiaInfo> from_json(const nlohmann::ordered_json& body);
};

struct Failure {
    ErrorKind kind = ErrorKind::InvalidState;
    std::optional<HttpFailure> http;      // Http, NotFound from a 404, UiaRequired
    std::optional<UiaInfo> uia;           // UiaRequired
    std::optional<IdError> id_error;      // Identifier
    std::optional<CryptoError> crypto;    // Crypto
    std::optional<RoomState> room_state;  // WrongRoomState
};

std::string_view to_string(ErrorKind kind);
std::string_view to_string(IdError reason);
std::string_view to_string(CryptoError reason);

// "<error> (<errcode>, HTTP <status>)"
std::string http_leaf_text(const HttpFailure& f);

// Constructors. Each returns an Error whose payload is a Failure of the matching kind.
Error make_error(ErrorKind kind, std::string text);
Error http_error(HttpFailure failure);  // kind Http (NotFound for 404 M_NOT_FOUND)
Error uia_error(HttpFailure failure, UiaInfo info);
Error id_error(IdError reason, std::string text);
Error crypto_error(CryptoError reason, std::string text);
Error wrong_room_state(RoomState state, std::string text);

// Turns a non-2xx answer into an Error. `body` is the raw body; a body that is not a Matrix error
// gives errcode M_UNKNOWN and the reason phrase. A 401 with "flows" is UiaRequired.
// `retry_after_header` is the Retry-After header in seconds, used when the body has no retry_after_ms.
Error error_from_http_response(int status, std::string_view reason, std::string_view body,
                               std::optional<std::string_view> retry_after_header = std::nullopt);

using kivo::fail;
inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
    return std::unexpected<Error>(make_error(kind, std::move(text)));
}

// Classification. Errors from outside the layer (no Failure payload) have no kind.
const Failure* failure_of(const Error& e);
std::optional<ErrorKind> kind_of(const Error& e);
const HttpFailure* http_of(const Error& e);
const UiaInfo* uia_of(const Error& e);
std::optional<IdError> id_error_of(const Error& e);
std::optional<CryptoError> crypto_error_of(const Error& e);
bool is_kind(const Error& e, ErrorKind kind);
// Worth retrying: network, timeout, HTTP 429 and 502-504.
bool is_transient(const Error& e);

}  // namespace mx
