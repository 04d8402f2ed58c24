#pragma once
// The rows of the emoji picker's two lists, built whole from the catalogue, the recent list and the
// search text, and from the loaded sticker packs. Pure.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "packs/emoji.h"
#include "packs/packs.h"

namespace kivo::ui::emoji {

inline constexpr std::size_t kEmojiPerRow = 8;
inline constexpr std::size_t kStickersPerRow = 4;
inline constexpr const char* kRecentTitle = "Недавние";

struct PickerHeader {
    std::string title;
    bool operator==(const PickerHeader&) const = default;
};
struct PickerEmojiRow {
    std::vector<std::string> emoji;  // 1 to 8
    bool operator==(const PickerEmojiRow&) const = default;
};
using PickerRow = std::variant<PickerHeader, PickerEmojiRow>;

struct CategoryAnchor {
    std::string name;
    std::size_t row = 0;  // index of the group's header row
    bool operator==(const CategoryAnchor&) const = default;
};

struct PickerRows {
    std::vector<PickerRow> rows;
    std::vector<CategoryAnchor> anchors;  // empty while a search is shown
};

struct StickerHeader {
    std::string name;
};
struct StickerRowItems {
    std::vector<packs::Sticker> stickers;  // 1 to 4
};
using StickerRow = std::variant<StickerHeader, StickerRowItems>;

// A titled (or untitled) section: the header, then the emoji 8 to a row.
void push_emoji_section(std::vector<PickerRow>& rows, const std::string* title, const std::vector<std::string>& emoji);

// The trimmed search text decides: a non-empty one gives one untitled section of matches; else the
// recent section (when any) and every catalogue group with its anchor.
PickerRows build_picker_rows(const std::vector<kivo::emoji::Group>& catalogue, const std::vector<std::string>& recent,
                             std::string_view search);

// Each pack's name, then its stickers 4 to a row.
std::vector<StickerRow> build_sticker_rows(const std::vector<packs::StickerPack>& packs);

std::string_view trim_spaces(std::string_view text);

}  // namespace kivo::ui::emoji
