/*
 * Checks how typed search text becomes a structured query and how date operands become time
 * bounds. Tables pair an input with its expected result, and a loop parses each input, compares,
 * and prints the input on a mismatch. No index is involved, so the expectations rest on the text
 * alone. Separate tests cover the phrase length limit, when a query counts as active, and which
 * negated operators get it refused.
 */
#include <gtest/gtest.h>

#include "search/query.h"

namespace kivo::search {
namespace {

// Fields not set here keep their defaults, so a case built with this also expects no phrase,
// exclusion, filter or date bound.
SearchQuery words(std::vector<QueryWord> w) {
    SearchQuery q;
    q.words = std::move(w);
    return q;
}

TEST(SearchQuerySyntax, Grammar) {
    struct Case {
        std::string text;
        SearchQuery expected;
    };
    std::vector<Case> cases;
    cases.push_back({"", {}});
    cases.push_back({" \t\u3000 ", {}});
    cases.push_back({"-", {}});
    cases.push_back({"*", {}});
    cases.push_back({"- ", {}});
    {
        SearchQuery q;
        q.excluded = {{"привет"}};
        cases.push_back({"-привет", q});
    }
    {
        SearchQuery q;
        q.excluded = {{"x"}};
        cases.push_back({"--x", q});  // only one minus is taken off
    }
    {
        SearchQuery q;
        q.phrases = {{"доброе", "утро"}};
        cases.push_back({"«Доброе утро", q});  // unclosed runs to the end
    }
    {
        // The closing quote ends the phrase, so "c" starts a new word without a space between
        // them.
        SearchQuery q;
        q.phrases = {{"a", "b"}};
        q.words = {{"c", "c", false}};
        cases.push_back({"«a b»c", q});
    }
    {
        SearchQuery q;
        q.phrases = {{"one"}};
        cases.push_back({"\u201cone\u201d", q});
    }
    {
        SearchQuery q;
        q.excluded = {{"bad", "idea"}};
        cases.push_back({"-\"bad idea\"", q});
    }
    // The star is taken off the word and sets the prefix flag, while the raw form keeps it.
    cases.push_back({"слов*", words({{"слов", "слов*", true}})});
    {
        // A star marks a prefix only at the end of a word; inside one it separates, leaving two
        // words held together as a phrase.
        SearchQuery q;
        q.phrases = {{"сл", "ово"}};
        cases.push_back({"сл*ово", q});
    }
    {
        SearchQuery q;
        q.sender_filters = {"bot", "bot"};
        q.refused_operators = {"-from:bot"};  // never the sender filter it negates
        cases.push_back({"FROM:bot От:bot -from:bot", q});
    }
    {
        SearchQuery q;
        q.sender_filters = {"служба поддержки"};
        q.words = {{"x", "x", false}};
        cases.push_back({"from:«служба поддержки» x", q});
    }
    {
        SearchQuery q;
        q.sender_filters = {"служба поддержки x"};
        cases.push_back({"from:«служба поддержки x", q});
    }
    {
        SearchQuery q;
        q.excluded = {{"from"}};
        cases.push_back({"-from:", q});
    }
    cases.push_back({"from:", words({{"from", "from:", false}})});
    {
        SearchQuery q;
        q.room_filters = {"Работа"};
        cases.push_back({"в: Работа", {}});  // white space ends the item: empty operand, then a word
        cases.back().expected = words({{"в", "в:", false}, {"работа", "Работа", false}});
        cases.push_back({"in:Работа", q});
    }
    {
        SearchQuery q;
        // Midnight UTC on 2025-03-01, in milliseconds since 1970: 20,148 days × 86,400,000.
        q.before = 1'740'787'200'000;
        cases.push_back({"before:2025-03-01", q});
        cases.push_back({"до:01.03.2025", q});
        // An unreadable date leaves the earlier bound in place.
        cases.push_back({"before:2025-03-01 before:завтра", q});
        // Of two readable dates the last one typed wins, even though the first is the narrower
        // bound here.
        cases.push_back({"before:2024-01-01 before:2025-03-01", q});
    }
    {
        SearchQuery q;
        // A missing month or day counts as the first, so "2025-01" and "2025" both mean
        // 2025-01-01, day 20,089.
        q.after = 1'735'689'600'000;
        cases.push_back({"after:2025-01", q});
        cases.push_back({"после:2025", q});
    }
    // The operator with its unreadable date is dropped whole and not searched as words.
    cases.push_back({"before:завтра", {}});
    {
        SearchQuery q;
        q.phrases = {{"10", "30"}};
        cases.push_back({"10:30", q});
    }
    {
        // The comma splits the text into a phrase, but on a Russian keyboard layout the same keys
        // type "доброе". The unsplit text is therefore kept under the phrase's words, so that a
        // layout correction can still be tried.
        SearchQuery q;
        q.phrases = {{"lj", "hjt"}};
        q.layout_words[{"lj", "hjt"}] = "lj,hjt";
        cases.push_back({"lj,hjt", q});
    }
    cases.push_back({"ghbdtn", words({{"ghbdtn", "ghbdtn", false}})});
    {
        SearchQuery q;
        q.phrases = {{"wi", "fi"}};  // a hyphen is not a layout key
        cases.push_back({"Wi-Fi", q});
    }

    for (const auto& c : cases) {
        const SearchQuery got = parse_search_query(c.text);
        EXPECT_EQ(got.words, c.expected.words) << c.text;
        EXPECT_EQ(got.phrases, c.expected.phrases) << c.text;
        EXPECT_EQ(got.excluded, c.expected.excluded) << c.text;
        EXPECT_EQ(got.sender_filters, c.expected.sender_filters) << c.text;
        EXPECT_EQ(got.room_filters, c.expected.room_filters) << c.text;
        EXPECT_EQ(got.before, c.expected.before) << c.text;
        EXPECT_EQ(got.after, c.expected.after) << c.text;
        EXPECT_EQ(got.layout_words, c.expected.layout_words) << c.text;
    }
}

// Of the 40 words w0 to w39, the last eight are dropped and do not start a second phrase.
TEST(SearchQuerySyntax, LongPhraseKeepsFirst32Words) {
    std::string text = "\"";
    for (int i = 0; i < 40; ++i) text += "w" + std::to_string(i) + " ";
    const auto q = parse_search_query(text + "\"");
    ASSERT_EQ(q.phrases.size(), 1u);
    ASSERT_EQ(q.phrases[0].size(), 32u);
    EXPECT_EQ(q.phrases[0].back(), "w31");
}

TEST(SearchQuerySyntax, Dates) {
    struct Case {
        std::string operand;
        std::optional<std::int64_t> value;
    };
    // 2024-02-29 is day 19,782, times 86,400,000 ms; days before 1970 come out negative. Since 0
    // is a valid result for 1970-01-01, failure has to be told apart by nullopt.
    const std::vector<Case> cases = {
        {"1970-01-01", 0},
        {"2024-02-29", 1'709'164'800'000},
        {"2023-02-29", std::nullopt},
        {"29.02.2024", 1'709'164'800'000},
        {"1969-12-31", -86'400'000},
        {"2025-13", std::nullopt},
        {"2025-3-1", 1'740'787'200'000},
        {"завтра", std::nullopt},
        {"", std::nullopt},
        {"2025-03-01x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_search_date(c.operand), c.value) << c.operand;
}

TEST(SearchQuerySyntax, Activity) {
    struct Case {
        std::string text;
        bool active;
    };
    // One letter is not enough to search, nor are two one-letter words or an exclusion alone, yet
    // a single "東" or a quoted letter is.
    const std::vector<Case> cases = {
        {"", false},  {"a", false},    {"a б", false},   {"-привет", false},   {"東", true},
        {"ok", true}, {"\"a\"", true}, {"from:x", true}, {"after:2025", true}, {"before:завтра", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_search_query(c.text).is_active(), c.active) << c.text;
}

// A minus before a sender or room operator never becomes that very filter: the query is refused
// whole, whatever else it holds, and the operator is kept as typed for the message shown.
TEST(SearchQuerySyntax, NegatedSenderAndRoomAreRefused) {
    struct Case {
        std::string text;
        std::vector<std::string> refused;
    };
    const std::vector<Case> cases = {
        {"-from:боб", {"-from:боб"}},
        {"кот -in:Работа", {"-in:Работа"}},
        {"-от:анна -в:дом кот", {"-от:анна", "-в:дом"}},
        {"-FROM:\"Боб Служба\"", {"-FROM:Боб Служба"}},
        {"-after:2025 кот", {}},  // a date bound has no opposite: the minus is dropped as before
        {"- from:боб", {}},       // a lone minus is no exclusion
    };
    for (const auto& c : cases) {
        const auto q = parse_search_query(c.text);
        EXPECT_EQ(q.refused_operators, c.refused) << c.text;
        // A query with nothing refused may be active: "-after:2025 кот" keeps its date bound and
        // its word.
        if (c.refused.empty()) continue;
        EXPECT_TRUE(q.sender_filters.empty() && q.room_filters.empty()) << c.text;
        EXPECT_FALSE(q.is_active()) << c.text;
    }
}

}  // namespace
}  // namespace kivo::search
