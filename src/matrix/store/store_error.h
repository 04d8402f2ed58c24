#pragma once
// Store failures carry the layer's failure kind so callers can tell them from network trouble.
#include <string>

#include "core/error.h"

namespace mx::store {

kivo::Error store_error(std::string text);

inline std::unexpected<kivo::Error> store_fail(std::string text) {
    return std::unexpected<kivo::Error>(store_error(std::move(text)));
}

}  // namespace mx::store
