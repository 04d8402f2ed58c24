#pragma once
// Which failure below HTTP a Network error of our HTTP client is, for callers that must say it
// in words. The texts behind it are the client's own fixed ones.
#include "core/error.h"

namespace mx::http {

enum class TransportFailure { None, Refused, HostNotFound, Closed, Tls, NetworkDown, Other };

// None when `e` is not a Network error.
TransportFailure transport_failure_of(const kivo::Error& e);

}  // namespace mx::http
