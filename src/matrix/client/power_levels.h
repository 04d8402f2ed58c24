#pragma once
// Who may do what in a room, from its m.room.power_levels content. Pure: no I/O, no clock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mx {

class PowerLevels {
public:
    PowerLevels() = default;
    // content: the power-levels event content, nullptr when the room has none. room_creator: the
    // sender of m.room.create. creators: non-empty only in room versions where creators hold
    // unlimited power.
    static PowerLevels from_state(const nlohmann::ordered_json* content, std::string room_creator,
                                  std::vector<std::string> creators);

    // nullopt: a creator, above every level.
    std::optional<std::int64_t> user_level(std::string_view user_id) const;
    bool can_send_state(std::string_view user_id, std::string_view event_type) const;
    bool can_send_message(std::string_view user_id, std::string_view event_type) const;
    bool can_invite(std::string_view user_id) const;
    bool can_kick(std::string_view user_id) const;
    bool can_ban(std::string_view user_id) const;
    bool can_redact_other(std::string_view user_id) const;
    std::int64_t notification_level(std::string_view key) const;

    bool has_event() const { return has_event_; }
    const nlohmann::ordered_json& content() const { return content_; }
    bool operator==(const PowerLevels&) const = default;

private:
    bool reaches(std::string_view user_id, std::int64_t required) const;
    std::int64_t level_or(std::string_view key, std::int64_t fallback) const;
    std::int64_t event_level(std::string_view event_type, bool state) const;

    bool has_event_ = false;
    nlohmann::ordered_json content_ = nlohmann::ordered_json::object();
    std::string room_creator_;
    std::vector<std::string> creators_;
};

// A level as servers send it: an integer, an integral number or a string holding an integer.
// Values outside int64 saturate; anything else is nullopt.
std::optional<std::int64_t> parse_power_level(const nlohmann::ordered_json& value);

}  // namespace mx
