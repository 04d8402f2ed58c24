/*
 * Checks the Russian date, time and member-count labels against fixed instants and named zones, so
 * the results do not depend on when the tests run. Wall-clock times are turned into epoch
 * milliseconds by local_ms and handed to a label function with a Now, which pairs the current
 * instant with a pointer to a zone. That pointer is why the zones are cached for the life of the
 * program. One test changes the TZ variable of the whole process and has to put it back.
 */
#include "shell/labels.h"

#include <gtest/gtest.h>

#include <chrono>

#include <functional>
#include <map>
#include <memory>

using namespace kivo::labels;

namespace {

// Builds a zone on first request and keeps it in a static map, so the returned reference stays
// valid while a Now points at it, even after further zones are added.
const TimeZone& zone(const std::string& name) {
    static std::map<std::string, std::unique_ptr<TimeZone>> zones;
    auto& z = zones[name];
    if (!z) z = named_zone(name);
    EXPECT_NE(z, nullptr) << name;
    return *z;
}

// Day numbers from the standard calendar, independent of the code under test.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    using namespace std::chrono;
    // Days since 1970-01-01, so 5 March 2026 is day 20517.
    return sys_days{year{static_cast<int>(y)} / month{m} / day{d}}.time_since_epoch().count();
}

// Milliseconds of a local wall-clock time in a zone (the offset is looked up at that instant).
std::int64_t local_ms(const TimeZone& z, int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
    const std::int64_t wall = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
    // The first offset is a guess that reads the wall time as UTC, and the second pass corrects
    // it. In New York, 3:30 on 8 March 2026 first gives 8:30 UTC with -5 h; the offset there is -4
    // h, so the result is 7:30 UTC. A time skipped by the clock change has no true instant (2:30
    // that day lands on 1:30), so cases should avoid it.
    std::int64_t utc = wall - z.offset_seconds(wall);
    utc = wall - z.offset_seconds(utc);
    return utc * 1000;
}

using Label = std::function<std::string(std::int64_t, const Now&)>;

// The wrappers give the label functions one type that a table can store, though list_date_label
// also takes std::nullopt.
const Label kClock = [](std::int64_t ts, const Now& n) { return clock_time(ts, n); };
const Label kDay = [](std::int64_t ts, const Now& n) { return day_label(ts, n); };
const Label kDayAndTime = [](std::int64_t ts, const Now& n) { return day_and_time(ts, n); };
const Label kList = [](std::int64_t ts, const Now& n) { return list_date_label(ts, n); };
const Label kReceipt = [](std::int64_t ts, const Now& n) { return receipt_time_label(ts, n); };
const Label kDayTime = [](std::int64_t ts, const Now& n) { return day_time_label(ts, n); };

// Fields of a local time without a zone: the same Wall is a different instant in another zone.
// Only the case just under seven days sets the seconds.
struct Wall {
    int y;
    unsigned mo, d;
    int h, mi, s = 0;
};

struct Case {
    const char* name;
    Wall now;
    Wall ts;
    Label label;
    const char* want;
};

// Now is Thursday 5 March 2026 unless a case says otherwise.
const std::vector<Case>& cases() {
    // Day labels count calendar days, while the weekday in the list depends on elapsed time. Seen
    // from 12:00 on 5 March, 26 February 23:00 is only 6 days 13 hours back but seven dates away,
    // so kDay gives the date. For kList, 26 February 12:00:01 is a second short of seven days and
    // gives the weekday; 12:00:00 gives the date. A time still to come also counts as under seven
    // days in the list.
    static const std::vector<Case> c = {
        {"clock drops the leading zero of the hour", {2026, 3, 5, 12, 0}, {2026, 3, 5, 9, 5}, kClock, "9:05"},
        {"clock at midnight", {2026, 3, 5, 12, 0}, {2026, 3, 5, 0, 0}, kClock, "0:00"},
        {"clock afternoon", {2026, 3, 5, 12, 0}, {2026, 3, 5, 14, 30}, kClock, "14:30"},
        {"today", {2026, 3, 5, 12, 0}, {2026, 3, 5, 0, 1}, kDay, "Сегодня"},
        {"ten minutes ago but yesterday", {2026, 3, 5, 0, 0}, {2026, 3, 4, 23, 50}, kDay, "Вчера"},
        {"yesterday in the list", {2026, 3, 5, 0, 0}, {2026, 3, 4, 23, 50}, kList, "Вчера"},
        {"six calendar days back: weekday", {2026, 3, 5, 12, 0}, {2026, 2, 27, 8, 0}, kDay, "Пятница"},
        {"two days back: weekday", {2026, 3, 5, 12, 0}, {2026, 3, 3, 8, 0}, kDay, "Вторник"},
        {"seven calendar days back: day month", {2026, 3, 5, 12, 0}, {2026, 2, 26, 23, 0}, kDay, "26 февраля"},
        {"previous year: day", {2026, 3, 5, 12, 0}, {2025, 12, 31, 23, 59}, kDay, "31 декабря 2025"},
        {"previous year: receipt", {2026, 3, 5, 12, 0}, {2025, 12, 31, 23, 59}, kReceipt, "31 декабря 2025"},
        {"previous year: list", {2026, 3, 5, 12, 0}, {2025, 12, 31, 23, 59}, kList, "31.12.25"},
        {"previous year: device", {2026, 3, 5, 12, 0}, {2025, 12, 31, 23, 59}, kDayTime, "31 декабря 2025 г., 23:59"},
        {"tomorrow: separator is day month", {2026, 3, 5, 12, 0}, {2026, 3, 6, 9, 0}, kDay, "6 марта"},
        {"tomorrow: list is the weekday", {2026, 3, 5, 12, 0}, {2026, 3, 6, 9, 0}, kList, "Пт"},
        {"list today is the time", {2026, 3, 5, 12, 0}, {2026, 3, 5, 9, 5}, kList, "9:05"},
        {"list under seven days", {2026, 3, 5, 12, 0}, {2026, 2, 26, 12, 0, 1}, kList, "Чт"},
        {"list exactly seven days", {2026, 3, 5, 12, 0}, {2026, 2, 26, 12, 0}, kList, "26.02.26"},
        {"list older", {2026, 3, 5, 12, 0}, {2026, 1, 5, 8, 0}, kList, "5.01.26"},
        {"day and time", {2026, 3, 5, 12, 0}, {2026, 3, 4, 9, 30}, kDayAndTime, "Вчера, 9:30"},
        {"receipt today", {2026, 3, 5, 12, 0}, {2026, 3, 5, 9, 5}, kReceipt, "сегодня в 9:05"},
        {"receipt yesterday", {2026, 3, 5, 12, 0}, {2026, 3, 4, 23, 50}, kReceipt, "вчера в 23:50"},
        {"receipt this year", {2026, 3, 5, 12, 0}, {2026, 2, 20, 8, 0}, kReceipt, "20 февраля"},
        {"device today", {2026, 3, 5, 15, 0}, {2026, 3, 5, 14, 5}, kDayTime, "сегодня, 14:05"},
        {"device yesterday", {2026, 3, 5, 15, 0}, {2026, 3, 4, 7, 0}, kDayTime, "вчера, 7:00"},
        {"device this year keeps the year", {2026, 3, 5, 12, 0}, {2026, 3, 1, 8, 0}, kDayTime, "1 марта 2026 г., 8:00"},
        {"new year's morning", {2026, 1, 1, 0, 30}, {2025, 12, 31, 23, 45}, kDay, "Вчера"},
    };
    return c;
}

}  // namespace

TEST(Labels, RulesHoldInEveryZone) {
    // The zones include a half-hour offset (Kolkata) and UTC+14 (Kiritimati), where a day computed
    // in UTC would often be the wrong one.
    for (const char* zone_name : {"Europe/Moscow", "America/New_York", "Asia/Kolkata", "Pacific/Kiritimati", "UTC"}) {
        const TimeZone& z = zone(zone_name);
        for (const auto& c : cases()) {
            SCOPED_TRACE(std::string(zone_name) + ": " + c.name);
            const Now now{local_ms(z, c.now.y, c.now.mo, c.now.d, c.now.h, c.now.mi, c.now.s), &z};
            EXPECT_EQ(c.label(local_ms(z, c.ts.y, c.ts.mo, c.ts.d, c.ts.h, c.ts.mi, c.ts.s), now), c.want);
        }
    }
}

TEST(Labels, TheSameInstantDependsOnTheZone) {
    // 2026-03-04 22:30 UTC, seen at 2026-03-05 06:00 UTC.
    const std::int64_t ts = (days_from_civil(2026, 3, 4) * 86400 + 22 * 3600 + 30 * 60) * 1000;
    const std::int64_t now = (days_from_civil(2026, 3, 5) * 86400 + 6 * 3600) * 1000;
    struct Case {
        const char* zone;
        const char* day;
        const char* clock;
    };
    // In New York now is 1:00 on 5 March and the instant is 17:30 on the 4th, hence yesterday; in
    // Moscow it is already 1:30 on the 5th.
    const Case cases[] = {
        {"Europe/Moscow", "Сегодня", "1:30"},
        {"America/New_York", "Вчера", "17:30"},
        {"Asia/Kolkata", "Сегодня", "4:00"},
        {"UTC", "Вчера", "22:30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        const Now n{now, &zone(c.zone)};
        EXPECT_EQ(day_label(ts, n), c.day);
        EXPECT_EQ(clock_time(ts, n), c.clock);
    }
}

TEST(Labels, OffsetIsTheOneValidAtTheInstant) {
    const TimeZone& ny = zone("America/New_York");
    const Now now{local_ms(ny, 2026, 3, 9, 12, 0), &ny};
    // Daylight-saving time began at 2:00 on 8 March 2026.
    const std::int64_t before = (days_from_civil(2026, 3, 8) * 86400 + 6 * 3600 + 30 * 60) * 1000;  // 1:30 EST
    // One hour after the first instant, but two hours later on the clock. Using the offset of now
    // (-4 h) for both would print the first as 2:30.
    const std::int64_t after = (days_from_civil(2026, 3, 8) * 86400 + 7 * 3600 + 30 * 60) * 1000;   // 3:30 EDT
    EXPECT_EQ(clock_time(before, now), "1:30");
    EXPECT_EQ(clock_time(after, now), "3:30");
    EXPECT_EQ(day_label(before, now), "Вчера");
    // Moscow kept +4 through 2011-2014.
    const TimeZone& msk = zone("Europe/Moscow");
    // Midnight UTC, so the clock shows the offset itself; the later Moscow offset of +3 would give
    // 3:00.
    const std::int64_t in_2013 = (days_from_civil(2013, 7, 1) * 86400) * 1000;
    EXPECT_EQ(clock_time(in_2013, Now{now.now_ms, &msk}), "4:00");
}

TEST(Labels, EpochStandsInForNegativeAndOutOfRangeTimes) {
    const TimeZone& msk = zone("Europe/Moscow");
    const TimeZone& ny = zone("America/New_York");
    const Now moscow{local_ms(msk, 2026, 3, 5, 12, 0), &msk};
    const Now new_york{local_ms(ny, 2026, 3, 5, 12, 0), &ny};
    // The replacement is instant 0 shown in the local zone, so Moscow reads 3:00 and New York is
    // still on 31 December 1969.
    EXPECT_EQ(day_and_time(-5000, moscow), "1 января 1970, 3:00");
    EXPECT_EQ(day_and_time(0, new_york), "31 декабря 1969, 19:00");
    EXPECT_EQ(day_label(INT64_MAX, moscow), "1 января 1970");
    EXPECT_EQ(list_date_label(INT64_MIN, moscow), "1.01.70");
    // An absent time gives no text at all instead of the epoch.
    EXPECT_EQ(list_date_label(std::nullopt, moscow), "");
}

TEST(Labels, SystemZoneFollowsTheEnvironmentAtEveryCall) {
    const char* old = std::getenv("TZ");
    // Copied, because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    const std::int64_t ts = (days_from_civil(2026, 3, 5) * 86400 + 12 * 3600) * 1000;
    // The zone is taken before TZ changes, so the same object must read the variable again on
    // later calls.
    const Now now{ts, &system_zone()};
    setenv("TZ", "Europe/Moscow", 1);
    EXPECT_EQ(clock_time(ts, now), "15:00");
    setenv("TZ", "Asia/Kolkata", 1);
    EXPECT_EQ(clock_time(ts, now), "17:30");
    // The checks above use EXPECT, not ASSERT, so a failure still reaches this restore and later
    // tests see the old zone.
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
}

TEST(Labels, MemberCounts) {
    struct Case {
        std::uint64_t n;
        const char* want;
    };
    const Case cases[] = {
        {0, "0 участников"},
        {1, "1 участник"},
        {2, "2 участника"},
        {4, "4 участника"},
        {5, "5 участников"},
        {11, "11 участников"},
        {12, "12 участников"},
        {14, "14 участников"},
        {21, "21 участник"},
        {22, "22 участника"},
        {111, "111 участников"},
        {112, "112 участников"},
        {999, "999 участников"},
        {1001, "1\u00A0001 участник"},
        {1234, "1\u00A0234 участника"},
        {1234567, "1\u00A0234\u00A0567 участников"},
        {18446744073709551615ull, "18\u00A0446\u00A0744\u00A0073\u00A0709\u00A0551\u00A0615 участников"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(member_count_label(c.n), c.want);
    }
}

TEST(Labels, MonthAndWeekdayNames) {
    const TimeZone& utc = zone("UTC");
    const Now now{local_ms(utc, 2026, 3, 5, 12, 0), &utc};
    const char* const months[] = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                                  "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
    for (unsigned m = 1; m <= 12; ++m) {
        SCOPED_TRACE(m);
        const std::string want = std::string("10 ") + months[m - 1];
        // The dates lie in the year before now, which makes the labels carry the year.
        EXPECT_EQ(day_label(local_ms(utc, 2025, m, 10, 8, 0), now), want + " 2025");
        EXPECT_EQ(receipt_time_label(local_ms(utc, 2025, m, 10, 8, 0), now), want + " 2025");
        EXPECT_EQ(day_time_label(local_ms(utc, 2025, m, 10, 8, 0), now), want + " 2025 г., 8:00");
    }
    // 9 March 2026 is a Monday; each day is seen three days later.
    struct Day {
        const char* name;
        const char* abbr;
    };
    const Day days[] = {{"Понедельник", "Пн"}, {"Вторник", "Вт"}, {"Среда", "Ср"},      {"Четверг", "Чт"},
                        {"Пятница", "Пт"},     {"Суббота", "Сб"}, {"Воскресенье", "Вс"}};
    for (unsigned i = 0; i < 7; ++i) {
        SCOPED_TRACE(days[i].name);
        const std::int64_t ts = local_ms(utc, 2026, 3, 9 + i, 12, 0);
        // Three days is past yesterday and under seven days, so both functions answer with a
        // weekday.
        const Now later{local_ms(utc, 2026, 3, 12 + i, 12, 0), &utc};
        EXPECT_EQ(day_label(ts, later), days[i].name);
        EXPECT_EQ(list_date_label(ts, later), days[i].abbr);
    }
}
