/*
 * Flattens emoji groups and sticker packs into plain row lists, where a header is followed by rows
 * of up to a fixed number of items. A search and the full catalogue both fill their rows through
 * push_emoji_section, but only the full catalogue records anchors. Rows are only appended, so an
 * index noted during the build stays right.
 */
#include "ui/emoji/picker_rows.h"

#include <algorithm>

namespace kivo::ui::emoji {

// The result points into the caller's text and is valid only while that buffer lives.
std::string_view trim_spaces(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

void push_emoji_section(std::vector<PickerRow>& rows, const std::string* title, const std::vector<std::string>& emoji) {
    if (title != nullptr) rows.emplace_back(PickerHeader{*title});
    // 20 emoji give the ranges 0–8, 8–16 and 16–20. An empty list adds no emoji row, though a
    // given title is still pushed.
    for (std::size_t at = 0; at < emoji.size(); at += kEmojiPerRow) {
        const auto end = std::min(emoji.size(), at + kEmojiPerRow);
        rows.emplace_back(PickerEmojiRow{
            {emoji.begin() + static_cast<std::ptrdiff_t>(at), emoji.begin() + static_cast<std::ptrdiff_t>(end)}});
    }
}

PickerRows build_picker_rows(const std::vector<kivo::emoji::Group>& catalogue, const std::vector<std::string>& recent,
                             std::string_view search) {
    PickerRows out;
    const auto query = trim_spaces(search);
    if (!query.empty()) {
        push_emoji_section(out.rows, nullptr, kivo::emoji::search_emoji(catalogue, query));
        return out;
    }
    if (!recent.empty()) {
        const std::string title = kRecentTitle;
        push_emoji_section(out.rows, &title, recent);
    }
    out.rows.reserve(out.rows.size() + catalogue.size() * 30);
    std::vector<std::string> group_emoji;
    for (const auto& group : catalogue) {
        // The size before the push is the index the header is about to take: 10 recent emoji fill
        // rows 0 to 2, so the first group's anchor is 3.
        out.anchors.push_back({group.name, out.rows.size()});
        group_emoji.clear();
        for (const auto& entry : group.emoji) group_emoji.push_back(entry.emoji);
        push_emoji_section(out.rows, &group.name, group_emoji);
    }
    return out;
}

std::vector<StickerRow> build_sticker_rows(const std::vector<packs::StickerPack>& packs) {
    std::vector<StickerRow> rows;
    for (const auto& pack : packs) {
        rows.emplace_back(StickerHeader{pack.name});
        // 9 stickers give rows of 4, 4 and 1; a pack without stickers leaves just its header.
        for (std::size_t at = 0; at < pack.stickers.size(); at += kStickersPerRow) {
            const auto end = std::min(pack.stickers.size(), at + kStickersPerRow);
            rows.emplace_back(StickerRowItems{{pack.stickers.begin() + static_cast<std::ptrdiff_t>(at),
                                               pack.stickers.begin() + static_cast<std::ptrdiff_t>(end)}});
        }
    }
    return rows;
}

}  // namespace kivo::ui::emoji
