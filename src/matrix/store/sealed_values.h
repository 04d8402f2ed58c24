#pragma once
// Many sealed JSON values opened at once: a store's start reads thousands of them.
#include <cstddef>
#include <optional>
#include <string>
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

// {"room_id":...,"recent":n,"record":...}, the sealed room rows' text, without copying the record
// into a wrapper first. Without a count: the event cache's room rows, and the state store's rows
// of schema version 3 (written only by its migration).
std::string dump_room_record(const std::string& room_id, const nlohmann::ordered_json& record,
                             std::optional<std::size_t> recent = std::nullopt);

}  // namespace mx::store
