/*
 * Builds the layer's errors and reads them back. Each constructor fills a Failure and attaches it
 * to an Error as payload; the accessors fetch it again through failure_of, so code can branch on
 * kind and status without looking at the text. HTTP answers enter through
 * error_from_http_response, which extracts what the body offers, falls back to the reason phrase
 * and the header, and ends in uia_error or http_error. UiaInfo holds the server's login flows and
 * works out which one to follow and what is still to do.
 */
#include "matrix/core/error.h"

#include <algorithm>
#include <charconv>

#include "matrix/core/json.h"

namespace mx {

namespace {

Error with_failure(std::string text, Failure f) { return Error::with_payload(std::move(text), std::move(f)); }

// Lenient by design of its result: a value that is not an array gives an empty list, and elements
// that are not strings are dropped, so ["a", 1, "b"] gives a and b.
std::vector<std::string> string_array(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    if (!j.is_array()) return out;
    for (const auto& v : j)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

}  // namespace

const UiaFlow* UiaInfo::pick_flow(const std::vector<std::string>& supported) const {
    for (const auto& flow : flows) {
        // A flow without stages is never picked. This also covers flows whose "stages" was not an
        // array, which from_json keeps with an empty list.
        bool ok = !flow.stages.empty();
        for (const auto& stage : flow.stages) {
            if (std::find(supported.begin(), supported.end(), stage) == supported.end()) {
                ok = false;
                break;
            }
        }
        // The server's order decides, not the order of the supported list. With flows [a, b] and
        // [a] and only a supported, the second is returned. The pointer refers into flows and is
        // valid only while that vector is unchanged.
        if (ok) return &flow;
    }
    return nullptr;
}

std::vector<std::string> UiaInfo::remaining(const UiaFlow& flow) const {
    std::vector<std::string> out;
    // Compares by name alone: with stages [a, b, c] and completed [b], the result is [a, c].
    for (const auto& stage : flow.stages)
        if (std::find(completed.begin(), completed.end(), stage) == completed.end()) out.push_back(stage);
    return out;
}

// Only "flows" is required. Params, session or completed of the wrong type leave their defaults,
// so one odd field does not lose the whole answer.
std::optional<UiaInfo> UiaInfo::from_json(const nlohmann::ordered_json& body) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find("flows");
    if (it == body.end() || !it->is_array()) return std::nullopt;
    UiaInfo info;
    for (const auto& f : *it) {
        if (!f.is_object()) continue;
        auto st = f.find("stages");
        if (st == f.end()) continue;
        info.flows.push_back(UiaFlow{string_array(*st)});
    }
    if (auto p = body.find("params"); p != body.end() && p->is_object()) info.params = *p;
    if (auto s = body.find("session"); s != body.end() && s->is_string()) info.session = s->get<std::string>();
    if (auto c = body.find("completed"); c != body.end()) info.completed = string_array(*c);
    return info;
}

// The returned views point at string literals and stay valid for the life of the program. The
// switch has no default, which lets compilers warn about an enumerator without a case; the last
// return covers values outside the enum.
std::string_view to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Http: return "Http";
        case ErrorKind::Network: return "Network";
        case ErrorKind::Timeout: return "Timeout";
        case ErrorKind::UiaRequired: return "UiaRequired";
        case ErrorKind::Identifier: return "Identifier";
        case ErrorKind::Json: return "Json";
        case ErrorKind::Store: return "Store";
        case ErrorKind::Crypto: return "Crypto";
        case ErrorKind::InvalidState: return "InvalidState";
        case ErrorKind::ItemNotFound: return "ItemNotFound";
        case ErrorKind::WrongRoomState: return "WrongRoomState";
        case ErrorKind::NotFound: return "NotFound";
        case ErrorKind::Cancelled: return "Cancelled";
        case ErrorKind::Unsupported: return "Unsupported";
    }
    return "Unknown";
}

std::string_view to_string(IdError reason) {
    switch (reason) {
        case IdError::Empty: return "empty identifier";
        case IdError::MissingSigil: return "missing sigil";
        case IdError::MissingColon: return "missing colon";
        case IdError::EmptyLocalpart: return "empty localpart";
        case IdError::InvalidLocalpart: return "invalid localpart";
        case IdError::InvalidServerName: return "invalid server name";
        case IdError::TooLong: return "identifier too long";
        case IdError::InvalidCharacter: return "invalid character";
    }
    return "invalid identifier";
}

std::string_view to_string(CryptoError reason) {
    switch (reason) {
        case CryptoError::WrongRecoveryKey: return "wrong recovery key";
        case CryptoError::InvalidRecoveryKey: return "invalid recovery key";
        case CryptoError::NoDefaultKey: return "no default secret storage key";
        case CryptoError::KeyMismatch: return "key mismatch";
        case CryptoError::Replay: return "replayed message index";
        case CryptoError::InvalidSignature: return "invalid signature";
        case CryptoError::MacMismatch: return "MAC mismatch";
        case CryptoError::HashMismatch: return "hash mismatch";
        case CryptoError::UnknownSession: return "unknown session";
        case CryptoError::Olm: return "olm failure";
        case CryptoError::Other: return "crypto failure";
        case CryptoError::UnknownMessageIndex: return "unknown message index";
        case CryptoError::Withheld: return "room key withheld";
        case CryptoError::SenderDeviceNotCrossSigned: return "sender device not cross-signed";
        case CryptoError::UnknownSenderDevice: return "unknown sender device";
        case CryptoError::Malformed: return "malformed encrypted event";
    }
    return "crypto failure";
}

std::string http_leaf_text(const HttpFailure& f) {
    return f.error + " (" + f.errcode + ", HTTP " + std::to_string(f.status) + ")";
}

// Sets nothing but the kind. Even with ErrorKind::Http, http_of then returns nullptr and
// is_transient returns false, because there is no status to look at.
Error make_error(ErrorKind kind, std::string text) {
    Failure f;
    f.kind = kind;
    return with_failure(std::move(text), std::move(f));
}

Error http_error(HttpFailure failure) {
    Failure f;
    // Both conditions are needed. A 404 whose body was not a Matrix error carries M_UNKNOWN and
    // stays Http, so a wrong path or a proxy page is not taken for a missing item.
    f.kind = (failure.status == 404 && failure.errcode == "M_NOT_FOUND") ? ErrorKind::NotFound : ErrorKind::Http;
    // The text must be built before the failure is moved from on the next line.
    std::string text = http_leaf_text(failure);
    f.http = std::move(failure);
    return with_failure(std::move(text), std::move(f));
}

Error uia_error(HttpFailure failure, UiaInfo info) {
    Failure f;
    f.kind = ErrorKind::UiaRequired;
    std::string text = http_leaf_text(failure);
    // The HTTP part is kept beside the flows, so http_of still gives status and errcode for a
    // UiaRequired error.
    f.http = std::move(failure);
    f.uia = std::move(info);
    return with_failure(std::move(text), std::move(f));
}

Error id_error(IdError reason, std::string text) {
    Failure f;
    f.kind = ErrorKind::Identifier;
    f.id_error = reason;
    return with_failure(std::move(text), std::move(f));
}

Error crypto_error(CryptoError reason, std::string text) {
    Failure f;
    f.kind = ErrorKind::Crypto;
    f.crypto = reason;
    return with_failure(std::move(text), std::move(f));
}

Error wrong_room_state(RoomState state, std::string text) {
    Failure f;
    f.kind = ErrorKind::WrongRoomState;
    f.room_state = state;
    return with_failure(std::move(text), std::move(f));
}

Error error_from_http_response(int status, std::string_view reason, std::string_view body,
                               std::optional<std::string_view> retry_after_header) {
    HttpFailure hf;
    hf.status = status;
    // A body that does not parse (or is too deep or too large) is simply not a Matrix error.
    nlohmann::ordered_json j = parse_json(body, JsonLimits{.max_depth = 64, .max_bytes = 1 << 20})
                                   .value_or(nlohmann::ordered_json());
    // A string "errcode" is what marks a Matrix error. A failed parse leaves j null, so is_object
    // stops the chain before the lookups.
    const bool matrix = j.is_object() && j.contains("errcode") && j["errcode"].is_string();
    if (matrix) {
        hf.errcode = j["errcode"].get<std::string>();
        if (auto e = j.find("error"); e != j.end() && e->is_string()) hf.error = e->get<std::string>();
        else hf.error = std::string(reason);
        if (auto s = j.find("soft_logout"); s != j.end() && s->is_boolean()) hf.soft_logout = s->get<bool>();
        // A negative or non-integer delay is ignored, which leaves room for the header below.
        if (auto r = j.find("retry_after_ms"); r != j.end() && r->is_number_integer() && r->get<std::int64_t>() >= 0)
            hf.retry_after = r->get<std::int64_t>();
    } else {
        hf.errcode = "M_UNKNOWN";
        hf.error = std::string(reason);
    }
    // The body's value wins; the header is only a fallback.
    if (!hf.retry_after && retry_after_header) {
        std::int64_t secs = 0;
        auto h = *retry_after_header;
        while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
        while (!h.empty() && h.back() == ' ') h.remove_suffix(1);
        auto [p, ec] = std::from_chars(h.data(), h.data() + h.size(), secs);
        // The whole trimmed header must be a number, so "2" gives 2000 ms while "2s" or an HTTP
        // date gives no delay. The upper bound keeps the multiplication by 1000 within 64 bits.
        if (ec == std::errc{} && p == h.data() + h.size() && secs >= 0 && secs < (std::int64_t{1} << 40))
            hf.retry_after = secs * 1000;
    }
    // This tests for an object, not for an errcode: a 401 body with only "flows" still becomes
    // UiaRequired, with M_UNKNOWN and the reason phrase as its HTTP part.
    if (status == 401 && j.is_object()) {
        if (auto info = UiaInfo::from_json(j)) {
            return uia_error(std::move(hf), std::move(*info));
        }
    }
    return http_error(std::move(hf));
}

const Failure* failure_of(const Error& e) { return e.payload<Failure>(); }

std::optional<ErrorKind> kind_of(const Error& e) {
    if (const auto* f = failure_of(e)) return f->kind;
    return std::nullopt;
}

const HttpFailure* http_of(const Error& e) {
    const auto* f = failure_of(e);
    // The pointer refers into the error's own payload, so it must not outlive the error.
    return f && f->http ? &*f->http : nullptr;
}

const UiaInfo* uia_of(const Error& e) {
    const auto* f = failure_of(e);
    return f && f->uia ? &*f->uia : nullptr;
}

std::optional<IdError> id_error_of(const Error& e) {
    const auto* f = failure_of(e);
    return f ? f->id_error : std::nullopt;
}

std::optional<CryptoError> crypto_error_of(const Error& e) {
    const auto* f = failure_of(e);
    return f ? f->crypto : std::nullopt;
}

// An error without a Failure has an empty kind, which equals no ErrorKind, so the result is false.
bool is_kind(const Error& e, ErrorKind kind) { return kind_of(e) == kind; }

bool is_transient(const Error& e) {
    const auto* f = failure_of(e);
    if (!f) return false;
    if (f->kind == ErrorKind::Network || f->kind == ErrorKind::Timeout) return true;
    if (f->kind == ErrorKind::Http && f->http) {
        const int s = f->http->status;
        // Other server errors, such as 500, do not count as transient. NotFound and UiaRequired
        // also carry an HTTP part but were excluded by the kind check above.
        return s == 429 || (s >= 502 && s <= 504);
    }
    return false;
}

}  // namespace mx
