#pragma once
// libolm failures as the layer's own errors. Only libolm's error name goes into the text, never
// any argument, so key material cannot leak through an error.
#include <string_view>

#include "matrix/core/error.h"

namespace mx::olm {

// ErrorKind::Crypto, CryptoError::Olm, text "<what>: <LIBOLM_ERROR_NAME>".
Error olm_failure(std::string_view what, const char* last_error);

// libolm's error name of an olm_failure ("BAD_MESSAGE_MAC"), empty for other errors.
std::string_view olm_error_name(const Error& e);

}  // namespace mx::olm
