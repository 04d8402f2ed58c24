/*
 * Checks the plain functions that turn a catalogue, recent emoji, search text or sticker packs
 * into a flat list of rows, without a picker or a model. Each section becomes an optional header
 * followed by rows cut to a fixed width, 8 for emoji and 4 for stickers. Anchors record the row of
 * each category header, so any section placed above must shift them. Most checks reduce the rows
 * to a list of sizes, which shows the whole layout in one comparison.
 */
#include "ui/emoji/picker_rows.h"

#include <gtest/gtest.h>

using namespace kivo::ui::emoji;
namespace emoji = kivo::emoji;

namespace {

// The index in each string makes a lost, repeated or reordered item visible after the cut.
std::vector<std::string> numbered(const std::string& prefix, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

// A header gives 0. That stays unambiguous only while no emoji row is empty, which the cases with
// a count of 0 or an exact multiple of 8 confirm.
std::vector<std::size_t> row_sizes(const std::vector<PickerRow>& rows) {
    std::vector<std::size_t> out;
    for (const auto& r : rows)
        out.push_back(std::holds_alternative<PickerHeader>(r) ? 0 : std::get<PickerEmojiRow>(r).emoji.size());
    return out;
}

std::size_t headers(const std::vector<PickerRow>& rows) {
    std::size_t n = 0;
    for (const auto& r : rows) n += std::holds_alternative<PickerHeader>(r) ? 1 : 0;
    return n;
}

}  // namespace

// Sections cut 8 to a row with the remainder last; 0 in the sizes stands for the header.
TEST(PickerRows, SectionsAreCutEightToARow) {
    struct Case {
        int count;
        bool titled;
        std::vector<std::size_t> sizes;
    };
    // An empty titled section still gets its header, while an empty untitled one adds nothing.
    // Exact multiples such as 8 and 24 must not leave an empty last row; 85 is ten full rows and
    // one of 5.
    const std::vector<Case> cases = {
        {0, true, {0}},
        {0, false, {}},
        {1, false, {1}},
        {8, true, {0, 8}},
        {9, false, {8, 1}},
        {24, true, {0, 8, 8, 8}},
        {85, true, {0, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        std::vector<PickerRow> rows;
        const std::string title = "Занятия";
        const auto input = numbered("x", c.count);
        // A null title means no header; rows are appended to whatever the list already holds.
        push_emoji_section(rows, c.titled ? &title : nullptr, input);
        EXPECT_EQ(row_sizes(rows), c.sizes);
        // Order is kept across the cut.
        std::vector<std::string> flat;
        // Joins the emoji rows again, skipping the header, so the result can be compared with the
        // input as a whole.
        for (const auto& r : rows)
            if (const auto* e = std::get_if<PickerEmojiRow>(&r))
                flat.insert(flat.end(), e->emoji.begin(), e->emoji.end());
        EXPECT_EQ(flat, input);
    }
}

TEST(PickerRows, FullCatalogueHasNineGroupsWithTheirAnchors) {
    const auto& catalogue = emoji::emoji_catalogue();
    ASSERT_EQ(catalogue.size(), 9u);
    const auto built = build_picker_rows(catalogue, {}, "");
    // Nine headers and 241 emoji rows. The total depends on the catalogue's contents and changes
    // when a group gains or loses a row.
    EXPECT_EQ(built.rows.size(), 250u);
    EXPECT_EQ(headers(built.rows), 9u);
    ASSERT_EQ(built.anchors.size(), 9u);
    // Anchors follow the catalogue's order, and each must point at the header of its own group,
    // not at the first emoji below it.
    for (std::size_t i = 0; i < built.anchors.size(); ++i) {
        EXPECT_EQ(built.anchors[i].name, catalogue[i].name);
        const auto& row = built.rows[built.anchors[i].row];
        ASSERT_TRUE(std::holds_alternative<PickerHeader>(row));
        EXPECT_EQ(std::get<PickerHeader>(row).title, catalogue[i].name);
    }
}

// The trimmed text decides between the browsing list and one untitled section of matches.
TEST(PickerRows, SearchTextDecidesTheSections) {
    const auto& catalogue = emoji::emoji_catalogue();
    const auto recent24 = numbered("r", 24);
    struct Case {
        const char* text;
        std::vector<std::string> recent;
        std::size_t rows;
        std::size_t anchors;
        const char* first_header;  // nullptr: the list starts with emoji (or is empty)
    };
    // Twenty-four recent emoji add a header and three rows, 250 + 4 = 254; a single one adds 2,
    // giving 252. The anchors stay at nine, as the recent section has none. A search leaves the
    // recent section out even when there are recent emoji, and spaces around the text make no
    // difference.
    const std::vector<Case> cases = {
        {"", {}, 250, 9, "Смайлики"},    {"   \t ", {}, 250, 9, "Смайлики"}, {"", recent24, 254, 9, "Недавние"},
        {"", {"👍"}, 252, 9, "Недавние"}, {"кит", recent24, 2, 0, nullptr},   {"  кит ", {}, 2, 0, nullptr},
        {"щщщщщ", {}, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto built = build_picker_rows(catalogue, c.recent, c.text);
        EXPECT_EQ(built.rows.size(), c.rows);
        EXPECT_EQ(built.anchors.size(), c.anchors);
        if (c.first_header == nullptr) {
            EXPECT_EQ(headers(built.rows), 0u);
        } else {
            ASSERT_FALSE(built.rows.empty());
            EXPECT_EQ(std::get<PickerHeader>(built.rows[0]).title, c.first_header);
        }
    }
    // With a recent section the anchors move down by its rows.
    const auto with_recent = build_picker_rows(catalogue, recent24, "");
    // The recent header is row 0 and its three rows are 1 to 3, so the first category starts at
    // row 4. Row 3 is still a full row of recent emoji.
    EXPECT_EQ(with_recent.anchors.front().row, 4u);
    EXPECT_EQ(row_sizes(with_recent.rows).at(3), 8u);
}

TEST(PickerRows, KitSearchGivesNineInTwoRows) {
    const auto built = build_picker_rows(emoji::emoji_catalogue(), {}, "кит");
    // The first match matters beyond the layout: it is the one Enter chooses in the picker.
    ASSERT_EQ(row_sizes(built.rows), (std::vector<std::size_t>{8, 1}));
    EXPECT_EQ(std::get<PickerEmojiRow>(built.rows[0]).emoji[0], "👲");
}

// With nothing recent either, no header is left behind; two recent emoji give one header and one
// row, and still no anchor.
TEST(PickerRows, EmptyCatalogueLeavesOnlyTheRecentSection) {
    EXPECT_TRUE(build_picker_rows({}, {}, "").rows.empty());
    const auto built = build_picker_rows({}, {"😀", "👍"}, "");
    EXPECT_EQ(row_sizes(built.rows), (std::vector<std::size_t>{0, 2}));
    EXPECT_TRUE(built.anchors.empty());
}

TEST(PickerRows, StickerPacksCutFourToARow) {
    auto pack = [](const std::string& name, int count) {
        kivo::packs::StickerPack p;
        p.id = name;
        p.name = name;
        for (int i = 0; i < count; ++i)
            p.stickers.push_back({"s" + std::to_string(i), "b", "mxc://h/" + std::to_string(i), {}});
        return p;
    };
    // Nine stickers are cut into 4, 4 and 1, and the second pack starts again on its own header
    // instead of filling up the short row. Its four stickers make exactly one row with no empty
    // one after it.
    const auto rows = build_sticker_rows({pack("Коты", 9), pack("Псы", 4)});
    ASSERT_EQ(rows.size(), 6u);
    std::vector<std::size_t> sizes;
    for (const auto& r : rows)
        sizes.push_back(std::holds_alternative<StickerHeader>(r) ? 0 : std::get<StickerRowItems>(r).stickers.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 4, 4, 1, 0, 4}));
    EXPECT_EQ(std::get<StickerHeader>(rows[4]).name, "Псы");
    // Row 3 holds what is left of the first pack, its ninth sticker, so the numbering runs on
    // across rows.
    EXPECT_EQ(std::get<StickerRowItems>(rows[3]).stickers[0].shortcode, "s8");
    EXPECT_TRUE(build_sticker_rows({}).empty());
}
