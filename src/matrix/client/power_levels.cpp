/*
 * Answers permission questions by comparing a user's level with the level an action needs, both
 * read from the power-levels content. The can_ checks all end in reaches, which gets the user's
 * side from user_level, while the needed side comes from event_level or level_or. An entry that is
 * missing or does not parse as a level is passed over in favour of the next, more general default.
 */
#include "matrix/client/power_levels.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "matrix/core/json.h"

namespace mx {

using json = nlohmann::ordered_json;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::optional<std::int64_t> parse_digits(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // The whole text is checked before the loop, because saturation returns early and would
    // otherwise accept trailing characters that are not digits. A lone sign is refused as empty.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // Accumulate towards the sign so that the minimum is reachable; saturate on overflow.
    std::int64_t v = 0;
    for (char c : s) {
        int d = c - '0';
        if (negative) {
            // Tested before the multiplication, as signed overflow is undefined. With v =
            // -922337203685477580 and d = 8 the bound equals v, so the step goes on and gives
            // exactly kMin; with d = 9 the bound is -922337203685477579 and the result saturates.
            if (v < (kMin + d) / 10) return kMin;
            v = v * 10 - d;
        } else {
            if (v > (kMax - d) / 10) return kMax;
            v = v * 10 + d;
        }
    }
    return v;
}

}  // namespace

std::optional<std::int64_t> parse_power_level(const json& value) {
    // is_number_integer is also true for unsigned values, which need their own range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // 50.0 passes as 50, while 50.5, infinities and NaN are refused.
        if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
        // The literal is 2^63, which a double holds exactly and kMax does not. Comparing before
        // the cast matters because converting an out-of-range double is undefined.
        if (d >= 9.2233720368547758e18) return kMax;
        if (d <= -9.2233720368547758e18) return kMin;
        return static_cast<std::int64_t>(d);
    }
    if (value.is_string()) return parse_digits(value.get_ref<const std::string&>());
    return std::nullopt;
}

PowerLevels PowerLevels::from_state(const json* content, std::string room_creator, std::vector<std::string> creators) {
    PowerLevels p;
    // Content that is not an object counts as no event; content_ then stays an empty object and
    // lookups in it find nothing.
    p.has_event_ = content != nullptr && content->is_object();
    if (p.has_event_) p.content_ = *content;
    p.room_creator_ = std::move(room_creator);
    p.creators_ = std::move(creators);
    return p;
}

std::int64_t PowerLevels::level_or(std::string_view key, std::int64_t fallback) const {
    const json* v = find_member(content_, key);
    if (!v) return fallback;
    return parse_power_level(*v).value_or(fallback);
}

std::optional<std::int64_t> PowerLevels::user_level(std::string_view user_id) const {
    // Creators come first, so an entry for them under users has no effect.
    if (std::find(creators_.begin(), creators_.end(), user_id) != creators_.end()) return std::nullopt;
    if (!has_event_) return !room_creator_.empty() && user_id == room_creator_ ? 100 : 0;
    if (const json* users = find_member(content_, "users"))
        if (const json* v = find_member(*users, user_id))
            if (auto level = parse_power_level(*v)) return level;
    return level_or("users_default", 0);
}

bool PowerLevels::reaches(std::string_view user_id, std::int64_t required) const {
    auto level = user_level(user_id);
    return !level || *level >= required;
}

std::int64_t PowerLevels::event_level(std::string_view event_type, bool state) const {
    if (const json* events = find_member(content_, "events"))
        if (const json* v = find_member(*events, event_type))
            if (auto level = parse_power_level(*v)) return *level;
    // With an event that lacks state_default, state needs 50; with no event at all it needs 0.
    if (state) return has_event_ ? level_or("state_default", 50) : 0;
    return level_or("events_default", 0);
}

bool PowerLevels::can_send_state(std::string_view user_id, std::string_view event_type) const {
    return reaches(user_id, event_level(event_type, true));
}

bool PowerLevels::can_send_message(std::string_view user_id, std::string_view event_type) const {
    return reaches(user_id, event_level(event_type, false));
}

bool PowerLevels::can_invite(std::string_view user_id) const { return reaches(user_id, level_or("invite", 0)); }
bool PowerLevels::can_kick(std::string_view user_id) const { return reaches(user_id, level_or("kick", 50)); }
bool PowerLevels::can_ban(std::string_view user_id) const { return reaches(user_id, level_or("ban", 50)); }
bool PowerLevels::can_redact_other(std::string_view user_id) const { return reaches(user_id, level_or("redact", 50)); }

std::int64_t PowerLevels::notification_level(std::string_view key) const {
    if (const json* n = find_member(content_, "notifications"))
        if (const json* v = find_member(*n, key))
            if (auto level = parse_power_level(*v)) return *level;
    return 50;
}

}  // namespace mx
