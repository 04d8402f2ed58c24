#pragma once
// The stored form of a libolm object: a versioned envelope around libolm's own pickle, so a later
// backend can import it and a committed fixture pins the format. The pickle key is random and
// lives sealed in the crypto store; the envelope itself is stored sealed as well.
#include <string>
#include <string_view>

#include "matrix/core/error.h"
#include "matrix/core/secret.h"

namespace mx::olm {

inline constexpr int kPickleVersion = 1;
inline constexpr std::size_t kPickleKeySize = 32;

// object: "account", "session", "megolm_in", "megolm_out", "pk_decryption".
SecretString wrap_pickle(std::string_view object, const SecretString& pickle);
// The libolm pickle inside an envelope; fails unless backend, object and version match.
Result<SecretString> unwrap_pickle(std::string_view object, std::string_view envelope);

SecretBytes new_pickle_key();

}  // namespace mx::olm
