#pragma once
// The emoji and sticker picker: its search, the rows of both lists, the category anchors, the
// sticker loading state and what the user chose. The host (the room view) opens it for the
// composer (with a sticker loader) or for a reaction to one message (without), listens to
// emojiChosen / stickerChosen / closeRequested and drops it to close it. EmojiPicker.qml draws it.
#include <functional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointF>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "packs/emoji.h"
#include "packs/packs.h"
#include "ui/emoji/emoji_row_model.h"
#include "ui/emoji/sticker_row_model.h"

namespace kivo::prefs {
class PrefsStore;
}

namespace kivo::ui::emoji {

inline constexpr const char* kStickersFailedLog = "стикеры: {}";

// Each call starts a new load of the room's sticker packs.
using StickerLoader = std::function<QCoro::Task<Result<std::vector<packs::StickerPack>>>()>;

class EmojiPicker : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(EmojiPickerController)
    QML_UNCREATABLE("created by the room view")

    Q_PROPERTY(bool reaction READ reaction CONSTANT)
    Q_PROPERTY(bool hasTabs READ has_tabs CONSTANT)
    Q_PROPERTY(QString placeholder READ placeholder CONSTANT)
    Q_PROPERTY(PickerTab tab READ tab NOTIFY tabChanged)
    Q_PROPERTY(StickerState stickerState READ sticker_state NOTIFY stickersChanged)
    Q_PROPERTY(bool stickersEmpty READ stickers_empty NOTIFY stickersChanged)
    Q_PROPERTY(QString searchText READ search_text NOTIFY rowsChanged)
    Q_PROPERTY(bool searchEmpty READ search_empty NOTIFY rowsChanged)
    Q_PROPERTY(bool hasRows READ has_rows NOTIFY rowsChanged)
    Q_PROPERTY(QVariantList anchors READ anchor_list NOTIFY anchorsChanged)
    Q_PROPERTY(kivo::ui::emoji::EmojiRowModel* rows READ rows_model CONSTANT)
    Q_PROPERTY(kivo::ui::emoji::StickerRowModel* stickerRows READ sticker_model CONSTANT)
    // The point of the control that opened the picker, in window coordinates; unset (the
    // composer's corner is used) until the opener gives it.
    Q_PROPERTY(QPointF openedAt READ opened_at WRITE set_opened_at NOTIFY openedAtChanged)
    Q_PROPERTY(bool placed READ placed NOTIFY openedAtChanged)

public:
    enum class PickerTab { Emoji, Stickers };
    Q_ENUM(PickerTab)
    enum class StickerState { NotLoaded, Loading, Failed, Loaded };
    Q_ENUM(StickerState)

    // `prefs` gives the recent list at each rebuild (none: no recent section). `catalogue` is the
    // built-in one unless a test gives its own.
    EmojiPicker(bool reaction, std::vector<std::string> selected, StickerLoader loader, const prefs::PrefsStore* prefs,
                QObject* parent = nullptr);
    EmojiPicker(bool reaction, std::vector<std::string> selected, StickerLoader loader, const prefs::PrefsStore* prefs,
                const std::vector<kivo::emoji::Group>& catalogue, QObject* parent = nullptr);

    bool reaction() const { return reaction_; }
    bool has_tabs() const { return static_cast<bool>(loader_); }
    QString placeholder() const;
    PickerTab tab() const { return tab_; }
    StickerState sticker_state() const { return sticker_state_; }
    bool stickers_empty() const { return sticker_state_ == StickerState::Loaded && packs_.empty(); }
    QString search_text() const { return search_; }
    bool search_empty() const;
    bool has_rows() const { return !rows_->rows().empty(); }
    QVariantList anchor_list() const;
    EmojiRowModel* rows_model() const { return rows_; }
    StickerRowModel* sticker_model() const { return sticker_rows_; }
    const std::vector<PickerRow>& rows() const { return rows_->rows(); }
    const std::vector<CategoryAnchor>& anchors() const { return anchors_; }
    const std::vector<StickerRow>& sticker_rows() const { return sticker_rows_->rows(); }
    const std::vector<packs::StickerPack>& packs() const { return packs_; }
    int loads_started() const { return loads_started_; }

    // ---- from the view ----
    Q_INVOKABLE void set_search_text(const QString& text);
    // Enter in the search box: the first match, if any, is chosen.
    Q_INVOKABLE void on_search_enter();
    Q_INVOKABLE void on_emoji_click(int row, int column);
    Q_INVOKABLE void on_sticker_click(int row, int column);
    Q_INVOKABLE void on_tab_click(kivo::ui::emoji::EmojiPicker::PickerTab tab);
    Q_INVOKABLE void on_stickers_retry();
    // True when the key was taken (Escape, whatever the modifiers).
    Q_INVOKABLE bool on_key_down(int qt_key);
    Q_INVOKABLE void scroll_to_category(int row);
    // The picker's top-left corner in a window of this size (picker_place.h).
    Q_INVOKABLE QPointF place(qreal window_width, qreal window_height) const;
    QPointF opened_at() const { return opened_at_; }
    void set_opened_at(QPointF at);
    bool placed() const { return placed_; }

    void rebuild_rows();
    void load_stickers();
    void apply_sticker_result(Result<std::vector<packs::StickerPack>> result);

signals:
    void emojiChosen(const QString& emoji);
    void stickerChosen(const kivo::packs::Sticker& sticker);
    void closeRequested();
    // The list brings this row to its top (0 after every rebuild).
    void scrollRequested(int row);
    void tabChanged();
    void stickersChanged();
    void rowsChanged();
    void anchorsChanged();
    void openedAtChanged();

private:
    bool reaction_;
    std::vector<std::string> selected_;
    StickerLoader loader_;
    const prefs::PrefsStore* prefs_;
    const std::vector<kivo::emoji::Group>& catalogue_;
    QString search_;
    PickerTab tab_ = PickerTab::Emoji;
    StickerState sticker_state_ = StickerState::NotLoaded;
    std::vector<packs::StickerPack> packs_;
    std::vector<CategoryAnchor> anchors_;
    EmojiRowModel* rows_;
    StickerRowModel* sticker_rows_;
    int loads_started_ = 0;
    QPointF opened_at_;
    bool placed_ = false;
};

}  // namespace kivo::ui::emoji

Q_DECLARE_METATYPE(kivo::packs::Sticker)
