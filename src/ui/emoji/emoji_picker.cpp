/*
 * Holds the picker's state and turns view events into signals for the host; a choice is only
 * announced and does not close the picker. Each change of the search text rebuilds the emoji rows
 * and category anchors together and scrolls to the top. Stickers load lazily: opening their tab
 * starts load_stickers(), which awaits the loader and passes the outcome to
 * apply_sticker_result(). The two row models are QObject children and go away with the picker.
 */
#include "ui/emoji/emoji_picker.h"

#include "ui/emoji/picker_place.h"

#include "core/log.h"
#include "core/view_task.h"
#include "shell/prefs.h"
#include "ui/components/qt_text.h"

namespace kivo::ui::emoji {

EmojiPicker::EmojiPicker(bool reaction, std::vector<std::string> selected, StickerLoader loader,
                         const prefs::PrefsStore* prefs, QObject* parent)
    : EmojiPicker(reaction, std::move(selected), std::move(loader), prefs, kivo::emoji::emoji_catalogue(), parent) {}

// `catalogue` is kept by reference and `prefs` as a plain pointer, so both must outlive the
// picker.
EmojiPicker::EmojiPicker(bool reaction, std::vector<std::string> selected, StickerLoader loader,
                         const prefs::PrefsStore* prefs, const std::vector<kivo::emoji::Group>& catalogue,
                         QObject* parent)
    : QObject(parent),
      reaction_(reaction),
      selected_(std::move(selected)),
      // A reaction has nothing to do with stickers.
      loader_(reaction ? StickerLoader{} : std::move(loader)),
      prefs_(prefs),
      catalogue_(catalogue),
      rows_(new EmojiRowModel(this)),
      sticker_rows_(new StickerRowModel(this)) {
    // Nobody can be connected yet, so the signals from this call go unheard; a view gets the first
    // rows by reading the properties.
    rebuild_rows();
}

QString EmojiPicker::placeholder() const {
    return reaction_ ? QStringLiteral("Поиск реакции") : QStringLiteral("Поиск эмодзи");
}

bool EmojiPicker::search_empty() const { return trim_spaces(search_.toStdString()).empty(); }

QVariantList EmojiPicker::anchor_list() const {
    QVariantList out;
    for (const auto& a : anchors_) {
        const auto icon = kivo::emoji::category_icon(a.name);
        out.push_back(QVariantMap{
            {"name", qs(a.name)}, {"icon", icon ? qs(*icon) : QStringLiteral("•")}, {"row", static_cast<int>(a.row)}});
    }
    return out;
}

void EmojiPicker::rebuild_rows() {
    // Static, so the reference below has a lasting empty list to bind to when there is no store.
    static const std::vector<std::string> kNoRecent;
    const auto& recent = prefs_ != nullptr ? prefs_->get().recent_emoji : kNoRecent;
    auto built = build_picker_rows(catalogue_, recent, search_.toStdString());
    rows_->set_rows(std::move(built.rows), reaction_ ? &selected_ : nullptr);
    // Anchors are often the same after a rebuild, and skipping the signal then spares the view
    // from redoing its category bar.
    if (built.anchors != anchors_) {
        anchors_ = std::move(built.anchors);
        emit anchorsChanged();
    }
    // Sent even if the rows came out equal, because the search text properties use this signal
    // too.
    emit rowsChanged();
    emit scrollRequested(0);
}

void EmojiPicker::set_search_text(const QString& text) {
    if (text == search_) return;
    search_ = text;
    rebuild_rows();
}

void EmojiPicker::on_search_enter() {
    // Searches again instead of taking the first row's emoji, since a row may be a header.
    const auto found = kivo::emoji::search_emoji(catalogue_, search_.toStdString());
    if (!found.empty()) emit emojiChosen(qs(found.front()));
}

void EmojiPicker::on_emoji_click(int row, int column) {
    const auto& rows = rows_->rows();
    if (row < 0 || column < 0 || static_cast<std::size_t>(row) >= rows.size()) return;
    // Null for a header row, which has no emoji to choose. The column is checked per row because
    // rows can differ in length.
    const auto* line = std::get_if<PickerEmojiRow>(&rows[static_cast<std::size_t>(row)]);
    if (line == nullptr || static_cast<std::size_t>(column) >= line->emoji.size()) return;
    emit emojiChosen(qs(line->emoji[static_cast<std::size_t>(column)]));
}

void EmojiPicker::on_sticker_click(int row, int column) {
    if (const auto* sticker = sticker_rows_->sticker_at(row, column)) emit stickerChosen(*sticker);
}

void EmojiPicker::on_tab_click(PickerTab tab) {
    if (tab == PickerTab::Stickers && !loader_) return;
    if (tab_ != tab) {
        tab_ = tab;
        emit tabChanged();
    }
    // Loading and Loaded are left alone, so switching tabs back and forth fetches nothing new,
    // while a click after a failure tries again.
    if (tab == PickerTab::Stickers &&
        (sticker_state_ == StickerState::NotLoaded || sticker_state_ == StickerState::Failed)) {
        load_stickers();
    }
}

void EmojiPicker::on_stickers_retry() { load_stickers(); }

bool EmojiPicker::on_key_down(int qt_key) {
    if (qt_key != Qt::Key_Escape) return false;
    emit closeRequested();
    return true;
}

void EmojiPicker::scroll_to_category(int row) {
    if (row < 0 || static_cast<std::size_t>(row) >= rows_->rows().size()) return;
    emit scrollRequested(row);
}

void EmojiPicker::load_stickers() {
    if (!loader_) return;
    // The state leaves Loaded in the same step, so the cleared list is not reported as an empty
    // sticker collection.
    packs_.clear();
    sticker_state_ = StickerState::Loading;
    ++loads_started_;
    emit stickersChanged();
    // Not kept: a second load runs beside the first and the last result to arrive wins.
    view_task(this, [this, load = loader_()]() mutable -> ViewCoroutine {
        auto result = co_await std::move(load);
        apply_sticker_result(std::move(result));
    });
}

void EmojiPicker::apply_sticker_result(Result<std::vector<packs::StickerPack>> result) {
    if (!result) {
        log::get("kivo::ui::emoji")->warn(kStickersFailedLog, log::escape_control(result.error().display()));
        packs_.clear();
        // A failed reload also drops the rows left from an earlier successful load.
        sticker_rows_->set_rows({});
        sticker_state_ = StickerState::Failed;
    } else {
        packs_ = std::move(*result);
        sticker_rows_->set_rows(build_sticker_rows(packs_));
        sticker_state_ = StickerState::Loaded;
    }
    emit stickersChanged();
}

// With the opener at (1000, 700) in a 1200 by 800 window the corner is (696, 290), above it. At
// (100, 300) there is no room above, so it goes below, at (8, 324).
QPointF EmojiPicker::place(qreal window_width, qreal window_height) const {
    return picker_place(opened_at_, {window_width, window_height});
}

void EmojiPicker::set_opened_at(QPointF at) {
    // The first call must pass even for (0, 0), which equals the default point, or placed_ would
    // stay false.
    if (placed_ && at == opened_at_) return;
    opened_at_ = at;
    placed_ = true;
    emit openedAtChanged();
}

}  // namespace kivo::ui::emoji
