// CryptoMachine: room keys in and out of the key backup.
#include "matrix/crypto/machine/machine_impl.h"

namespace mx::crypto {

// Adds keys that are new or reach further back than the held copy, and returns just those.
// Unusable keys are skipped without an error, so the caller learns of them by comparing the result
// with its input.
std::vector<RoomKeyInfo> CryptoMachine::import_backed_up_keys(std::span<const BackedUpRoomKey> keys) {
    auto& d = *d_;
    std::vector<RoomKeyInfo> added;
    for (const auto& k : keys) {
        if (k.algorithm != kMegolmAlgorithm || k.room_id.empty()) continue;
        auto session = olm::MegolmInbound::import_exported(k.session_key.view());
        if (!session || session->session_id() != k.session_id) continue;  // a key filed under another id
        auto it = d.inbound.find(k.session_id);
        if (it != d.inbound.end()) {
            if (it->second.room_id != k.room_id) continue;
            // A Megolm session decrypts from its first known index onwards, so lower is better.
            // With 5 held, an offered 2 replaces it, while 5 or 7 is skipped.
            if (it->second.session.first_known_index() <= session->first_known_index()) continue;
            // emplace() below does not overwrite an existing entry, so the old one has to go
            // first.
            d.inbound.erase(it);
        }
        InboundGroup g{k.room_id, k.sender_key, k.sender_claimed_ed25519, std::move(*session), true};
        // Saved before the move on the next line, which empties g.
        d.save_inbound(g);
        d.inbound.emplace(k.session_id, std::move(g));
        added.push_back({k.room_id, k.session_id});
    }
    return added;
}

namespace {

// Exports at the earliest index held, so the receiver can read as much as we can. The forwarding
// chain is left empty.
std::optional<BackedUpRoomKey> exported(const std::string& id, const InboundGroup& g) {
    auto key = g.session.export_at(g.session.first_known_index());
    if (!key) return std::nullopt;
    BackedUpRoomKey k;
    k.room_id = g.room_id;
    k.session_id = id;
    k.algorithm = kMegolmAlgorithm;
    k.sender_key = g.sender_key;
    k.sender_claimed_ed25519 = g.sender_ed25519;
    k.session_key = std::move(*key);
    return k;
}

}  // namespace

// Sessions that fail to export are left out, so the result can be shorter than the store.
std::vector<BackedUpRoomKey> CryptoMachine::export_room_keys() const {
    std::vector<BackedUpRoomKey> out;
    for (const auto& [id, g] : d_->inbound)
        if (auto k = exported(id, g)) out.push_back(std::move(*k));
    return out;
}

// Follows the order of session_ids. Unknown ids are skipped, and an id given twice is exported
// twice.
std::vector<BackedUpRoomKey> CryptoMachine::export_room_keys(std::span<const std::string> session_ids) const {
    std::vector<BackedUpRoomKey> out;
    for (const auto& id : session_ids) {
        auto it = d_->inbound.find(id);
        if (it == d_->inbound.end()) continue;
        if (auto k = exported(id, it->second)) out.push_back(std::move(*k));
    }
    return out;
}

// Exports nothing, so it also lists sessions that export_room_keys would drop.
std::vector<RoomKeyInfo> CryptoMachine::room_key_ids() const {
    std::vector<RoomKeyInfo> out;
    out.reserve(d_->inbound.size());
    for (const auto& [id, g] : d_->inbound) out.push_back({g.room_id, id});
    return out;
}

}  // namespace mx::crypto
