#pragma once
// Russian date, time and count labels. Every label is computed in a local time zone at the moment
// of the call; the zone and "now" can be injected.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::labels {

// The offset from UTC valid at an instant (historic offsets and daylight-saving time included).
class TimeZone {
public:
    virtual ~TimeZone() = default;
    virtual std::int64_t offset_seconds(std::int64_t utc_seconds) const = 0;
};

// The machine's zone, read anew on every call (a change takes effect at the next label).
const TimeZone& system_zone();
// A named zone of the time-zone database ("Europe/Moscow"); nothing when the name is unknown.
std::unique_ptr<TimeZone> named_zone(std::string_view iana_name);

struct Now {
    std::int64_t now_ms;
    const TimeZone* zone;
    // The wall clock and the system zone.
    static Now current();
};

std::string clock_time(std::int64_t ts_ms, const Now& now = Now::current());
std::string day_label(std::int64_t ts_ms, const Now& now = Now::current());
std::string day_and_time(std::int64_t ts_ms, const Now& now = Now::current());
std::string list_date_label(std::optional<std::int64_t> ts_ms, const Now& now = Now::current());
std::string receipt_time_label(std::int64_t ts_ms, const Now& now = Now::current());
std::string day_time_label(std::int64_t ts_ms, const Now& now = Now::current());
std::string member_count_label(std::uint64_t n);

}  // namespace kivo::labels
