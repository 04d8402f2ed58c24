#pragma once
// What the homeserver says it supports (GET /versions).
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mx {

class ServerInfo {
public:
    ServerInfo() = default;
    static ServerInfo from_json(const nlohmann::ordered_json& versions);

    bool known() const { return known_; }
    bool supports(std::string_view version) const;  // exact "v1.11" or "r0.6.1"
    bool unstable_feature(std::string_view name) const;
    bool authenticated_media() const;  // v1.11 or org.matrix.msc3916.stable
    const std::vector<std::string>& versions() const { return versions_; }

private:
    bool known_ = false;
    std::vector<std::string> versions_;
    std::map<std::string, bool, std::less<>> features_;
};

}  // namespace mx
