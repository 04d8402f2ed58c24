#pragma once
// What the person reads when something of the security dialog fails: a Russian sentence that says
// what they can do. The library's own texts (English, internal) go only to the log.
#include <string>
#include <string_view>

#include "core/error.h"

namespace kivo::security {

// After "Не подошёл ключ: ": why the recovery key did not unlock the key storage.
std::string recovery_failure_text(const Error& e);
// A request, an acceptance or an answer of a verification that failed. Texts of our own (errors
// that carry no failure of the library) are kept as they are.
std::string verification_failure_text(const Error& e);
// Why a verification ended, from its cancel code.
std::string cancellation_text(std::string_view code, bool cancelled_by_us);

}  // namespace kivo::security
