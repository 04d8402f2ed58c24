/*
 * Keeps the well-formed parts of a versions reply and answers support questions from them alone.
 */
#include "matrix/client/server_info.h"

#include <algorithm>

namespace mx {

ServerInfo ServerInfo::from_json(const nlohmann::ordered_json& versions) {
    ServerInfo info;
    // Set even when both keys below are missing or mistyped, so a known server may list nothing.
    info.known_ = true;
    if (auto it = versions.find("versions"); it != versions.end() && it->is_array())
        for (const auto& v : *it)
            if (v.is_string()) info.versions_.push_back(v.get<std::string>());
    if (auto it = versions.find("unstable_features"); it != versions.end() && it->is_object())
        for (const auto& [k, v] : it->items())
            if (v.is_boolean()) info.features_[k] = v.get<bool>();
    return info;
}

bool ServerInfo::supports(std::string_view version) const {
    return std::find(versions_.begin(), versions_.end(), version) != versions_.end();
}

bool ServerInfo::unstable_feature(std::string_view name) const {
    auto it = features_.find(name);
    // A feature the server left out reads the same as one it sent as false.
    return it != features_.end() && it->second;
}

bool ServerInfo::authenticated_media() const {
    for (const auto& v : versions_) {
        // "v1.<minor>" with minor >= 11
        if (v.rfind("v1.", 0) != 0) continue;
        // "v1.12" gives 12 and passes, "v1.9" gives 9 and does not; stoi throws on "v1.x", which
        // only skips that entry.
        try {
            if (std::stoi(v.substr(3)) >= 11) return true;
        } catch (...) {
        }
    }
    return unstable_feature("org.matrix.msc3916.stable");
}

}  // namespace mx
