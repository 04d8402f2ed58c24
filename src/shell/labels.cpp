/*
 * Builds Russian labels for timestamps and counts. A millisecond timestamp is checked against a
 * fixed range, shifted by the zone's offset at that instant and split into day number, date,
 * weekday and clock time; the date labels then compare the day numbers of the event and of "now".
 * Zones sit behind one interface, with a system and an ICU implementation. Now holds a plain
 * pointer to its zone, so an injected zone must outlive the call.
 */
#include "shell/labels.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <array>
#include <chrono>
#include <ctime>

#include "core/civil_date.h"

namespace kivo::labels {
namespace {

// Genitive forms, because the month follows a day number: "5 мая".
constexpr std::array<const char*, 12> kMonths = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                                                 "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
constexpr std::array<const char*, 7> kWeekdays = {"Понедельник", "Вторник", "Среда",      "Четверг",
                                                  "Пятница",     "Суббота", "Воскресенье"};
constexpr std::array<const char*, 7> kWeekdayAbbr = {"Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"};

using kivo::civil_from_days;
using kivo::days_from_civil;
using Civil = kivo::CivilDate;

// Timestamps outside this range (years -262143 to 262142) are taken as the epoch.
constexpr std::int64_t kMinMs = days_from_civil(-262143, 1, 1) * 86'400'000;
// Start of the following day less one millisecond, so the last day counts in full.
constexpr std::int64_t kMaxMs = (days_from_civil(262142, 12, 31) + 1) * 86'400'000 - 1;

// Rounds towards minus infinity, where plain division rounds towards zero. One second before the
// epoch thus falls on day -1 and not on day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct Local {
    std::int64_t days;  // local calendar day number
    Civil date;
    unsigned weekday;  // 0 = Monday
    int hour, minute;
};

std::int64_t in_range(std::int64_t ts_ms) { return ts_ms < kMinMs || ts_ms > kMaxMs ? 0 : ts_ms; }

// The offset is asked for at the event's own instant, so a winter timestamp read in summer keeps
// its winter clock time.
Local to_local(std::int64_t ts_ms, const TimeZone& zone) {
    ts_ms = in_range(ts_ms);
    const std::int64_t utc_s = floor_div(ts_ms, 1000);
    const std::int64_t local_s = utc_s + zone.offset_seconds(utc_s);
    const std::int64_t days = floor_div(local_s, 86400);
    // Stays within 0 to 86399 even before 1970, because the day number was rounded down.
    const std::int64_t sec_of_day = local_s - days * 86400;
    Local l;
    l.days = days;
    l.date = civil_from_days(days);
    // Day 0 gives 3, Thursday. Adding 7 keeps the sum positive for earlier days: day -1 gives 9 %
    // 7 = 2, Wednesday.
    l.weekday = static_cast<unsigned>(((days % 7) + 7 + 3) % 7);  // 1970-01-01 was a Thursday
    l.hour = static_cast<int>(sec_of_day / 3600);
    l.minute = static_cast<int>(sec_of_day / 60 % 60);
    return l;
}

std::string two_digits(std::int64_t v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

std::string clock_of(const Local& l) { return std::to_string(l.hour) + ":" + two_digits(l.minute); }

std::string day_month(const Local& l) { return std::to_string(l.date.day) + " " + kMonths[l.date.month - 1]; }

std::string day_month_year(const Local& l) { return day_month(l) + " " + std::to_string(l.date.year); }

class SystemZone final : public TimeZone {
public:
    std::int64_t offset_seconds(std::int64_t utc_seconds) const override {
        // tzset on every call so that a changed zone takes effect at once.
        tzset();
        std::time_t t = static_cast<std::time_t>(utc_seconds);
        std::tm tm{};
#ifdef _WIN32
        if (localtime_s(&tm, &t) != 0) return 0;
        // _mkgmtime reads the local fields as if they were UTC, so the difference from the real
        // instant is the offset.
        return static_cast<std::int64_t>(_mkgmtime(&tm)) - static_cast<std::int64_t>(t);
#else
        if (!localtime_r(&t, &tm)) return 0;
        return tm.tm_gmtoff;
#endif
    }
};

class IcuZone final : public TimeZone {
public:
    explicit IcuZone(std::unique_ptr<icu::TimeZone> tz) : tz_(std::move(tz)) {}
    std::int64_t offset_seconds(std::int64_t utc_seconds) const override {
        int32_t raw = 0, dst = 0;
        UErrorCode status = U_ZERO_ERROR;
        // The false says that the instant is in UTC, not local time. ICU returns the standard
        // offset and the daylight-saving part separately, both in milliseconds.
        tz_->getOffset(static_cast<UDate>(utc_seconds) * 1000.0, false, raw, dst, status);
        if (U_FAILURE(status)) return 0;
        return (static_cast<std::int64_t>(raw) + dst) / 1000;
    }

private:
    std::unique_ptr<icu::TimeZone> tz_;
};

}  // namespace

// Created on first use and kept to the end of the program, so Now can hold its address.
const TimeZone& system_zone() {
    static const SystemZone zone;
    return zone;
}

std::unique_ptr<TimeZone> named_zone(std::string_view iana_name) {
    auto id = icu::UnicodeString::fromUTF8(icu::StringPiece(iana_name.data(), static_cast<int32_t>(iana_name.size())));
    std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(id));
    // For an unknown name ICU returns its "unknown" zone, not null; without this comparison a
    // misspelt name would quietly behave like GMT.
    if (!tz || *tz == icu::TimeZone::getUnknown()) return nullptr;
    return std::make_unique<IcuZone>(std::move(tz));
}

Now Now::current() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return {std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), &system_zone()};
}

std::string clock_time(std::int64_t ts_ms, const Now& now) { return clock_of(to_local(ts_ms, *now.zone)); }

std::string day_label(std::int64_t ts_ms, const Now& now) {
    const Local d = to_local(ts_ms, *now.zone);
    const Local t = to_local(now.now_ms, *now.zone);
    // Difference in calendar days, not in elapsed time: 23:59 is "Вчера" two minutes later.
    const std::int64_t k = t.days - d.days;
    if (k == 0) return "Сегодня";
    if (k == 1) return "Вчера";
    // Stops at 6, since 7 days back has the same weekday as today. Future days have a negative k
    // and get a date.
    if (k >= 2 && k <= 6) return kWeekdays[d.weekday];
    return d.date.year == t.date.year ? day_month(d) : day_month_year(d);
}

std::string day_and_time(std::int64_t ts_ms, const Now& now) {
    // Zero and negative timestamps are set to the epoch before both halves are built, so day and
    // time agree.
    if (ts_ms < 1) ts_ms = 0;
    return day_label(ts_ms, now) + ", " + clock_time(ts_ms, now);
}

std::string list_date_label(std::optional<std::int64_t> ts_ms, const Now& now) {
    if (!ts_ms) return {};
    const std::int64_t ts = in_range(*ts_ms);
    const Local d = to_local(ts, *now.zone);
    const Local t = to_local(now.now_ms, *now.zone);
    if (d.days == t.days) return clock_of(d);
    if (d.days == t.days - 1) return "Вчера";
    // Elapsed whole seconds, not calendar days; a future timestamp counts as recent.
    const std::int64_t elapsed_s = (in_range(now.now_ms) - ts) / 1000;
    // The limit is one second short of seven days. An event from 12:00 last Monday still reads
    // "Пн" at 10:00 this Monday and becomes a date at 12:00.
    if (elapsed_s <= 604'799) return kWeekdayAbbr[d.weekday];
    // The second remainder keeps the result within 0 to 99 for years before zero as well.
    const std::int64_t yy = ((d.date.year % 100) + 100) % 100;
    return std::to_string(d.date.day) + "." + two_digits(d.date.month) + "." + two_digits(yy);
}

// The clock time is given for today and yesterday only; other days show just the date, with the
// year if it is not the current one.
std::string receipt_time_label(std::int64_t ts_ms, const Now& now) {
    const Local d = to_local(ts_ms, *now.zone);
    const Local t = to_local(now.now_ms, *now.zone);
    if (d.days == t.days) return "сегодня в " + clock_of(d);
    if (d.days == t.days - 1) return "вчера в " + clock_of(d);
    return d.date.year == t.date.year ? day_month(d) : day_month_year(d);
}

std::string day_time_label(std::int64_t ts_ms, const Now& now) {
    const Local d = to_local(ts_ms, *now.zone);
    const Local t = to_local(now.now_ms, *now.zone);
    std::string day;
    if (d.days == t.days) day = "сегодня";
    else if (d.days == t.days - 1) day = "вчера";
    else day = day_month_year(d) + " г.";
    return day + ", " + clock_of(d);
}

std::string member_count_label(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string number;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A no-break space goes wherever a multiple of three digits remains: 1234567 is split
        // before the 2 and before the 5.
        if (i > 0 && (digits.size() - i) % 3 == 0) number += "\u00A0";
        number += digits[i];
    }
    const std::uint64_t m10 = n % 10, m100 = n % 100;
    const char* word = "участников";
    // Russian plural rules: 1 and 21 take the singular, 2 to 4 and 22 to 24 the second form. 11 to
    // 14 are exceptions and keep the default, as do 0 and 5 to 9.
    if (m10 == 1 && m100 != 11) word = "участник";
    else if (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14)) word = "участника";
    return number + " " + word;
}

}  // namespace kivo::labels
