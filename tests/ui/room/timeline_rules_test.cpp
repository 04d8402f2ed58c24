#include "ui/room/timeline_rules.h"

#include <gtest/gtest.h>

#include "timeline_fixtures.h"

using kivo::ui::room::DisplaySize;
using namespace timeline_fixtures;

namespace {

const std::string anna = "@anna:example.org";
const std::string boris = "@boris:example.org";

TEST(TimelineRules, SenderRuns) {
    struct Case {
        const char* what;
        std::vector<kivo::content::TimelineEntry> rows;
        bool starts;  // of the last row
    };
    const Case cases[] = {
        {"first row", {text("a", anna, 0)}, true},
        {"exactly five minutes", {text("a", anna, 1000), text("b", anna, 301'000)}, false},
        {"one ms more", {text("a", anna, 1000), text("b", anna, 301'001)}, true},
        {"earlier timestamp continues", {text("a", anna, 5000), text("b", anna, 1000)}, false},
        {"other sender", {text("a", anna, 1000), text("b", boris, 1001)}, true},
        {"hidden rows are skipped", {text("a", anna, 1000), hidden("h1"), hidden("h2"), text("b", anna, 2000)}, false},
        {"only hidden above", {hidden("h"), text("b", anna, 2000)}, true},
        {"state line ends a run",
         {text("a", anna, 1000), state_line("s", "Анна", "вошла"), text("b", anna, 2000)},
         true},
        {"day separator ends a run", {text("a", anna, 1000), day("d", 0), text("b", anna, 2000)}, true},
        {"not a message", {text("a", anna, 1000), hidden("h")}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kivo::ui::room::starts_message_group(c.rows, c.rows.size() - 1), c.starts) << c.what;
    }
}

TEST(TimelineRules, MediaDisplaySize) {
    struct Case {
        std::optional<std::uint32_t> w, h;
        bool sticker;
        DisplaySize size;
    };
    const Case cases[] = {
        {4000, 3000, false, {380, 285, 12}}, {100, 50, false, {120, 80, 12}},
        {200, 2000, false, {120, 300, 12}},  {640, std::nullopt, false, {380, 220, 12}},
        {640, 0, false, {380, 220, 12}},     {64, 64, true, {152, 152, 0}},
        {300, 150, true, {152, 76, 0}},      {std::nullopt, std::nullopt, true, {152, 152, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kivo::ui::room::media_display_size(c.w, c.h, c.sticker), c.size)
            << c.w.value_or(0) << "x" << c.h.value_or(0) << (c.sticker ? " sticker" : "");
    }
}

TEST(TimelineRules, FileSizeText) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 байт"},
        {999, "999 байт"},
        {1000, "1,0 КБ"},
        {1250, "1,2 КБ"},
        {1750, "1,8 КБ"},
        {1536, "1,5 КБ"},
        {999'999, "1000,0 КБ"},
        {1'048'576, "1,0 МБ"},
        {5'000'000'000, "5,0 ГБ"},
        {7'000'000'000'000, "7000,0 ГБ"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(kivo::ui::room::format_file_size(bytes), text) << bytes;
}

TEST(TimelineRules, SummaryText) {
    const auto summary = [](json content, const std::string& type = "m.room.message") {
        json e = {{"type", type}, {"sender", "@anna:example.org"}, {"origin_server_ts", 1}, {"content", content}};
        const auto entry = from_event("x", e);
        return kivo::ui::room::message_summary_text(
            std::get<kivo::content::TimelineEntry::Message>(entry.kind).entry->content);
    };
    EXPECT_EQ(summary({{"msgtype", "m.text"}, {"body", "  раз\n\nдва\t"}}), "раз два");
    EXPECT_EQ(summary({{"msgtype", "m.emote"}, {"body", " \n "}}), "* ");
    EXPECT_EQ(summary({{"msgtype", "m.file"}, {"body", "a.pdf"}}), "📎 a.pdf");
    EXPECT_EQ(summary({{"msgtype", "m.image"}, {"body", "cat.png"}}), "Фото");
    EXPECT_EQ(summary({{"msgtype", "m.location"}, {"body", "Москва"}, {"geo_uri", "geo:55.7,37.6"}}), "📍 Геопозиция");
}

TEST(TimelineRules, ReceiptLine) {
    using kivo::ui::room::receipt_line;
    EXPECT_EQ(kivo::ui::room::reader_fallback_name("@@anna:example.org"), "anna");
    EXPECT_EQ(kivo::ui::room::reader_fallback_name("plain"), "plain");
    EXPECT_EQ(receipt_line({"a", "b"}, false), "Прочитали: a, b");
    EXPECT_EQ(receipt_line({"a", "b", "c", "d", "e"}, false), "Прочитали: a, b, c и ещё 2");
    EXPECT_EQ(receipt_line({"a", "b"}, true), "Прочитано");
}

}  // namespace
