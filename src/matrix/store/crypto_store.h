#pragma once
// The end-to-end encryption state (account, Olm and Megolm sessions, seen message indices,
// devices, pending to-device messages) as sealed records in the state store's database. The crypto
// layer hands over opaque records; this file only seals, stores and returns them. Store thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "matrix/core/secret.h"
#include "matrix/store/state_store.h"

namespace mx::store {

struct CryptoRecord {
    std::string kind;                   // "account", "olm", "megolm_in", ... (plain in the table)
    std::string id;                     // stored as a keyed hash; kept inside the sealed value
    std::optional<SecretString> value;  // nullopt deletes the record
};

class CryptoStore {
public:
    static constexpr int kSchemaVersion = 1;

    // Creates the crypto table in `state` when missing. `state` must outlive the crypto store.
    static kivo::Result<std::unique_ptr<CryptoStore>> attach(StateStore& state);

    // A view on a store that attach() already prepared (for short jobs that hold the state store).
    static CryptoStore attached(StateStore& state) { return CryptoStore(state); }

    // All records in one transaction (synchronous=FULL for it: keys must survive a power cut).
    kivo::Result<void> apply(const std::vector<CryptoRecord>& records);
    kivo::Result<std::vector<CryptoRecord>> load_all();
    kivo::Result<std::optional<SecretString>> get(std::string_view kind, std::string_view id);

private:
    explicit CryptoStore(StateStore& state) : state_(state) {}
    StateStore& state_;
};

}  // namespace mx::store
