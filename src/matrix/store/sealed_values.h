#pragma once
// Many sealed JSON values opened at once: a store's start reads thousands of them.
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/store/store_cipher.h"

namespace mx::store {

struct SealedValue {
    Bytes row_key;  // what the value is bound to in its table
    Bytes sealed;
};

// Each value opened and parsed, on several threads when there are many. The first value, in
// order, that fails to open or is not JSON is the error (`not_json` says the latter).
kivo::Result<std::vector<nlohmann::ordered_json>> open_values(const StoreCipher& cipher, std::string_view table,
                                                              const std::vector<SealedValue>& values,
                                                              std::string_view not_json);

}  // namespace mx::store
