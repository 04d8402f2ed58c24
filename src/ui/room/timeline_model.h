#pragma once
// The open room's rows for the timeline ListView. Rows keep the library's order (oldest first) while the
// list's row 0 is the newest, so the view grows upwards with `BottomToTop` and history loaded above
// lands outside the viewport. Batches become the exact removals, inserts, moves and changes; the
// neighbour-dependent roles (sender runs) are worked out here and bordering rows are told.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "content/list_edits.h"
#include "content/timeline_entry.h"
#include "ui/room/body_html.h"
#include "ui/room/room_rules.h"
#include "ui/room/timeline_rules.h"

namespace kivo::media::audio {
class AudioPlayback;
}

namespace kivo::ui::room {

// What the player is doing, as an audio card reads it.
struct AudioPlayerState {
    bool playing = false;
    bool loading = false;
    double position = 0;  // seconds
    double duration = 0;  // seconds, 0 while unknown
};

// What one audio card shows: the status text ("1:15", "0:05 / 1:05", "Загрузка…", "Аудио" or
// "Формат не поддерживается"), the track's fill (0 to 1) and the play button's state.
struct AudioCard {
    QString status;
    bool failed = false;
    bool current = false;
    bool playing = false;
    bool loading = false;
    double progress = 0;
};
// `current`: the player holds this clip; `failed`: the player could not play it.
AudioCard audio_card(bool current, bool failed, const AudioPlayerState& player,
                     std::optional<std::uint64_t> duration_ms);
// Whole seconds as "m:ss" (no hours; negative is 0).
QString clip_time(double seconds);

class TimelineModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the room view")
    // The one message whose read receipts show (its row id), empty for none.
    Q_PROPERTY(QString receiptsItemId READ receipts_item_id NOTIFY receiptsItemChanged)

public:
    enum Role {
        KindRole = Qt::UserRole + 1,
        ItemIdRole,
        StartsGroupRole,
        DayLabelRole,
        StateNameRole,
        StateTextRole,
        SenderIdRole,
        SenderNameRole,
        AvatarRole,
        TimeRole,
        TimestampRole,
        BodyKindRole,
        BodyHtmlRole,
        MediaRole,
        FileRole,
        AudioRole,
        LocationRole,
        PollRole,
        UnsupportedRole,
        ReactionsRole,
        ReplyRole,
        SendStateRole,
        EditedRole,
        HighlightRole,
        ReadersRole,
        EventIdRole,
        CanEditRole,
        IsOwnRole,
        SummaryRole,
        ReceiptLineRole,
        LinkPreviewRole,
        LastRole = LinkPreviewRole,
    };
    Q_ENUM(Role)

    explicit TimelineModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // A newly opened timeline (live, or a switch between live and focused): the one model reset.
    void reset(std::vector<content::TimelineEntry> rows);
    // One batch of the forwarding task, checked whole before anything changes. False, with nothing
    // changed, when it does not fit: the caller asks the producer for a whole-list resend.
    [[nodiscard]] bool apply_batch(const std::vector<content::ListSplice<content::TimelineEntry>>& batch);
    // The rows in the library's order, oldest first (the list's row 0 is the newest).
    const std::vector<content::TimelineEntry>& rows() const { return rows_; }
    // Library index of the row with this item id.
    std::optional<std::size_t> find(std::string_view item_id) const;
    // The message of the row with this item id; none for another kind of row.
    const content::MessageEntry* message(std::string_view item_id) const;

    // The signed-in user, whose poll votes show as chosen.
    void set_own_user_id(std::string user_id) { own_user_id_ = std::move(user_id); }
    // A direct chat's receipt line names nobody.
    void set_direct_chat(bool direct);
    // The room's members, who name the readers (until they load, readers show by their localpart).
    void set_member_profiles(std::map<std::string, MemberProfile> profiles);
    QString receipts_item_id() const { return receipts_item_id_; }
    // The answers the user chose in this view, shown instead of their votes the server reported
    // (none: the server's again).
    void set_poll_choices(const std::string& item_id, std::optional<std::set<std::string>> choices);
    std::optional<std::set<std::string>> poll_choices(const std::string& item_id) const;
    // The one poll whose end waits for the author's confirmation (empty: none).
    void set_poll_end_confirm(std::string item_id);
    const std::string& poll_end_confirm() const { return poll_end_confirm_; }
    // Cards for the first web link of text messages, from the process's link preview store.
    void set_link_previews(bool on);
    // The one audio player whose state the audio cards show (none: nothing played yet).
    void set_audio_player(media::audio::AudioPlayback* player);

    // The list row of a library index and back (row 0 is the newest).
    int list_row(std::size_t library_index) const;
    std::size_t library_index(int list_row) const;

    // A click on a covered spoiler: the message's spoilers show from now on.
    Q_INVOKABLE void reveal_spoilers(const QString& item_id);
    // The list row of an item, -1 when it is not loaded (to scroll to a replied-to message).
    Q_INVOKABLE int row_of(const QString& item_id) const;
    Q_INVOKABLE int row_of_event(const QString& event_id) const;

signals:
    void receiptsItemChanged();

private:
    friend struct TimelineSink;
    friend struct WindowSink;

    struct Border {
        std::size_t index = 0;
        bool starts = true;
        bool valid = false;
    };
    Border border_at(std::size_t from) const;
    void settle_border(const Border& before, std::ptrdiff_t shift);

    void remove_range(std::size_t start, std::size_t end);
    void insert_block(std::size_t at, std::vector<content::TimelineEntry> entries);
    void replace_in_place(std::size_t at, const std::vector<content::TimelineEntry>& entries);
    void update_row(std::size_t i, content::TimelineEntry now);
    void keyed_apply(std::vector<content::TimelineEntry> target);
    void keyed_apply_window(const std::vector<content::ListSplice<content::TimelineEntry>>& batch);
    void refresh_theme();
    void settle_receipts();
    QVariant readers_of(const content::MessageEntry& m) const;
    QString receipt_line_of(const content::MessageEntry& m) const;
    QVariant link_preview_of(const content::TimelineEntry& row, const content::MessageEntry& m) const;
    void on_preview_ready();
    void on_audio_changed();
    // The rows of the clips `keys` (every audio row when absent) tell their audio anew.
    void refresh_audio(const std::optional<std::set<std::string>>& keys);

    QString body_html_of(const content::TimelineEntry& row, const content::MessageEntry& message) const;
    const BodyStyle& body_style() const;

    std::vector<content::TimelineEntry> rows_;
    std::string own_user_id_;
    bool direct_chat_ = false;
    std::map<std::string, MemberProfile> profiles_;
    QString receipts_item_id_;
    bool link_previews_ = false;
    QPointer<media::audio::AudioPlayback> audio_player_;
    std::string shown_clip_;
    std::map<std::string, std::set<std::string>, std::less<>> poll_choices_;
    std::string poll_end_confirm_;
    // Rows drawn without their card yet, by the address it waits for.
    mutable std::unordered_map<std::string, std::set<std::string, std::less<>>> waiting_previews_;
    std::set<std::string, std::less<>> revealed_;
    // Rich text of each body, built once per body (and theme); a body is shared by all copies of its record.
    struct CachedBody {
        std::weak_ptr<const content::RenderedBody> body;
        QString html;
        std::string prefix;
        bool revealed = false;
        bool edited = false;
    };
    mutable std::unordered_map<const content::RenderedBody*, CachedBody> bodies_;
    mutable std::optional<BodyStyle> style_;
};

}  // namespace kivo::ui::room
