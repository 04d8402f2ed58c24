#pragma once
// The only way to an unsealed state store: tests that look at stored values in clear.
#include "matrix/store/state_store.h"

namespace mx::store {

struct UnsealedStateStoreForTests {
    static kivo::Result<std::unique_ptr<StateStore>> open(const std::filesystem::path& folder) {
        return StateStore::open_store(folder, std::nullopt);
    }
};

}  // namespace mx::store
