/*
 * Checks the built-in emoji catalogue and the functions around it: its reader, search, category
 * icons, the recent list and the quick reaction row. The first test pins the built-in data by
 * counts, end entries and a few keyword strings, so a change to that data has to be matched here.
 * Most search cases rest on the same data, while the reader and recent-list tests use small input
 * of their own. The tests share nothing but the catalogue, which is one object for the whole
 * process.
 */
#include "packs/emoji.h"
#include "core/unicode.h"
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <set>

using namespace kivo::emoji;

TEST(EmojiCatalogue, ShapeOfTheBuiltInDocument) {
    const auto& groups = emoji_catalogue();
    struct Expected {
        std::string name;
        std::size_t count;
        std::string first;
        std::string last;
    };
    // In catalogue order. The nine counts add up to the total of 1898 checked after the loop, so
    // moving an entry between groups changes two rows but not the total.
    const std::vector<Expected> expected = {
        {"Смайлики", 168, "😀", "💤"},
        {"Люди", 385, "👋", "👣"},
        {"Природа", 153, "🐵", "🍄"},
        {"Еда", 135, "🍇", "🏺"},
        {"Места", 218, "🌍", "🌊"},
        {"Занятия", 85, "🎃", "🪢"},
        {"Предметы", 262, "👓", "🪪"},
        {"Символы", 223, "🏧", "🔲"},
        {"Флаги", 269, "🏁", "\U0001F3F4\U000E0067\U000E0062\U000E0077\U000E006C\U000E0073\U000E007F"},
    };
    ASSERT_EQ(groups.size(), expected.size());
    std::set<std::string> all;
    std::size_t total = 0;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const auto& g = groups[i];
        EXPECT_EQ(g.name, expected[i].name);
        // Must stop the test on a mismatch: the expected counts are above zero, so passing this
        // makes front() and back() valid.
        ASSERT_EQ(g.emoji.size(), expected[i].count) << g.name;
        EXPECT_EQ(g.emoji.front().emoji, expected[i].first) << g.name;
        EXPECT_EQ(g.emoji.back().emoji, expected[i].last) << g.name;
        EXPECT_TRUE(category_icon(g.name)) << g.name;
        for (const auto& e : g.emoji) {
            all.insert(e.emoji);
            // Bytes, not characters. The last flag has seven code points of four bytes each, which
            // is exactly 28.
            EXPECT_LE(e.emoji.size(), 28u) << e.emoji;
            // Keywords are one text joined by single spaces. A doubled space would break a query
            // that spans two words.
            EXPECT_FALSE(e.keywords.empty() || e.keywords.front() == ' ' || e.keywords.back() == ' ' ||
                         e.keywords.find("  ") != std::string::npos)
                << e.emoji << " " << e.keywords;
            // Queries are lower-cased before the search, so a capital letter here could never match.
            EXPECT_EQ(kivo::unicode::to_lower(e.keywords), e.keywords) << e.emoji;
            // Counts characters, since a Cyrillic letter takes two bytes in UTF-8.
            EXPECT_LE(kivo::utf8::char_count(e.keywords), 133u) << e.emoji;
        }
        total += g.emoji.size();
    }
    EXPECT_EQ(total, 1898u);
    EXPECT_EQ(all.size(), total) << "no emoji occurs twice";
    // With no recent emoji the row holds the defaults, and they must be spelled as in the
    // catalogue, including the variation selector after the heart.
    for (const auto& quick : quick_reactions({})) EXPECT_TRUE(all.contains(quick)) << quick;
    EXPECT_EQ(groups[0].emoji.front().keywords, "лицо радость счастье улыбка широкая улыбка широко улыбается");
    EXPECT_EQ(groups[8].emoji.front().keywords, "в клетку гонка гонки клетчатый флаг формула 1 черно-белый");
    EXPECT_EQ(&emoji_catalogue(), &groups) << "parsed once and kept";
}

TEST(EmojiCatalogue, ReaderRefusesAnyOtherShape) {
    // In order: empty text, text after the array, an object at the top, a group without emoji, an
    // entry too short, one too long, keywords that are a number, and an unknown key. One fault
    // empties the whole result, even if other parts could be read.
    const std::vector<std::string> bad = {
        "",
        R"([{"name":"A","emoji":[["x","y"]]}] x)",
        R"({"name":"A","emoji":[]})",
        R"([{"name":"A"}])",
        R"([{"name":"A","emoji":[["x"]]}])",
        R"([{"name":"A","emoji":[["x","y","z"]]}])",
        R"([{"name":"A","emoji":[["x",1]]}])",
        R"([{"name":"A","emoji":[],"more":1}])",
    };
    for (const auto& doc : bad) EXPECT_TRUE(parse_catalogue(doc).empty()) << doc;
    // Outer spaces and the order of the keys do not matter.
    EXPECT_EQ(parse_catalogue(R"( [{"emoji":[["x","y"]],"name":"A"}] )"),
              (std::vector<Group>{Group{"A", {Entry{"x", "y"}}}}));
}

TEST(EmojiSearch, Queries) {
    struct Case {
        std::string query;
        std::vector<std::string> expected;
    };
    // A blank query finds nothing rather than everything, and outer spaces are trimmed. Hits keep
    // the order of the groups, so flags come last. The letter ё is not folded to е: "ёлка" finds
    // nothing, while "елка" below has 28 hits.
    const std::vector<Case> cases = {
        {"   ", {}},
        {"", {}},
        {"  кит океан ", {"🐋"}},
        {"кит", {"👲", "🐳", "🐋", "🦟", "🌺", "🀄", "🏮", "🇨🇳", "🇰🇳"}},
        {"ёлка", {}},
        {"😀", {"😀"}},
    };
    for (const auto& c : cases) EXPECT_EQ(search_emoji(c.query), c.expected) << c.query;

    EXPECT_EQ(search_emoji("ЛИЦО"), search_emoji("лицо"));
    EXPECT_FALSE(search_emoji("лицо").empty());
    const auto tree = search_emoji("елка");
    EXPECT_EQ(tree.size(), 28u);
    EXPECT_NE(std::find(tree.begin(), tree.end(), "🎄"), tree.end());
    // Matches across the space in "лицо радость", the start of the first emoji's keywords.
    const auto spanning = search_emoji("о р");
    EXPECT_NE(std::find(spanning.begin(), spanning.end(), "😀"), spanning.end()) << "a query may span two words";

    // Only the query is lower-cased. The capitals in x stay unmatched, while the query's last
    // letter becomes a final sigma and so equals the keyword of y.
    const std::vector<Group> tiny = {{"A", {{"x", "ΟΔΟΣ λέξη"}, {"y", "οδος"}}}};
    EXPECT_EQ(search_emoji(tiny, "ΟΔΟΣ"), (std::vector<std::string>{"y"})) << "full lower-casing with final sigma";
}

TEST(EmojiIcons, CategoryIcon) {
    EXPECT_EQ(category_icon("Занятия"), "\u26BD\uFE0F");
    EXPECT_EQ(category_icon("Флаги"), "\U0001F3F3\uFE0F");
    // Names are compared with case, and a name that is no catalogue group has no icon.
    EXPECT_EQ(category_icon("флаги"), std::nullopt);
    EXPECT_EQ(category_icon("Недавние"), std::nullopt);
}

TEST(RecentEmoji, RecordRule) {
    std::vector<std::string> recent = {"a", "b", "c", "d"};
    // A known emoji moves to the front and is not stored twice.
    record_recent_emoji(recent, "c");
    EXPECT_EQ(recent, (std::vector<std::string>{"c", "a", "b", "d"}));
    record_recent_emoji(recent, "new");
    EXPECT_EQ(recent, (std::vector<std::string>{"new", "c", "a", "b", "d"}));

    std::vector<std::string> full;
    // Fills the list to its limit with e24 in front and e1 at the back. Recording e25 would make
    // 25 entries, so e1 goes and e2 is last.
    for (int i = 24; i >= 1; --i) full.push_back("e" + std::to_string(i));
    record_recent_emoji(full, "e25");
    ASSERT_EQ(full.size(), 24u);
    EXPECT_EQ(full.front(), "e25");
    EXPECT_EQ(full.back(), "e2") << "the oldest dropped";

    std::vector<std::string> heart = {"\u2764"};
    record_recent_emoji(heart, "\u2764\uFE0F");
    EXPECT_EQ(heart.size(), 2u) << "variation selectors make different strings";
}

TEST(RecentEmoji, QuickReactions) {
    struct Case {
        std::vector<std::string> recent;
        std::vector<std::string> row;
    };
    // The row has five places: recent emoji first in their own order, then defaults not yet in it.
    // With heart and fire recent, the default heart is skipped and the folded hands no longer fit.
    // A heart without the variation selector does not count as the default one, so both appear.
    const std::vector<Case> cases = {
        {{}, {"👍", "\u2764\uFE0F", "😂", "🎉", "🙏"}},
        {{"\u2764\uFE0F", "🔥"}, {"\u2764\uFE0F", "🔥", "👍", "😂", "🎉"}},
        {{"\u2764"}, {"\u2764", "👍", "\u2764\uFE0F", "😂", "🎉"}},
        {{"🙏", "🎉", "😂", "\u2764\uFE0F", "👍", "🔥"}, {"🙏", "🎉", "😂", "\u2764\uFE0F", "👍"}},
        {{"a", "b", "c", "d", "e", "f"}, {"a", "b", "c", "d", "e"}},
    };
    for (const auto& c : cases) EXPECT_EQ(quick_reactions(c.recent), c.row);

    const std::vector<std::string> recent = {"a", "b", "c", "d", "e", "f"};
    // Only the first five entries count, the same ones the row can show.
    EXPECT_TRUE(is_quick_recent(recent, "e"));
    EXPECT_FALSE(is_quick_recent(recent, "f")) << "sixth entry: recorded again";
    EXPECT_FALSE(is_quick_recent({}, "a"));
}
