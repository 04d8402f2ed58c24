#pragma once
// The open room: its live timeline (rows, history pages, read marking), members, rights, who is
// typing and the composer's sends; the composer, the menus and the pinned bar are controllers of
// their own, and so are the media of its messages. MainView creates one per opened room and drops it on the next;
// everything it started ends with it. The Matrix work runs on the run time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "backend/room_ops.h"
#include "backend/timeline.h"
#include "content/room_entry.h"
#include "core/runtime.h"
#include "core/view_task.h"
#include "media/media_ref.h"
#include "session/services.h"
#include "ui/emoji/emoji_picker.h"
#include "ui/room/composer_controller.h"
#include "ui/room/event_details.h"
#include "ui/room/room_media.h"
#include "ui/room/room_menus.h"
#include "ui/room/room_permissions.h"
#include "ui/room/room_pins.h"
#include "ui/room/room_rules.h"
#include "ui/room/timeline_model.h"
#include "ui/search/message_search.h"

namespace kivo::prefs {
class PrefsStore;
}

namespace kivo::ui::room {

inline constexpr const char* kOpenFailed = "Не удалось открыть чат: ";
inline constexpr const char* kNotSent = "Не отправлено: ";
inline constexpr const char* kEventNotFound = "Сообщение не найдено";
inline constexpr const char* kReactionFailed = "Реакция не поставилась";
inline constexpr const char* kStickerFailed = "Не удалось отправить стикер";
inline constexpr const char* kPinFailed = "Не удалось закрепить";
inline constexpr const char* kUnpinFailed = "Не удалось открепить";
inline constexpr const char* kDeleteFailed = "Не удалось удалить";
inline constexpr const char* kRetryFailed = "Не удалось повторить";
inline constexpr const char* kFileNotSent = "Файл не отправлен: ";
inline constexpr const char* kVoteFailed = "Не удалось проголосовать";
inline constexpr const char* kPollEndFailed = "Не удалось завершить голосование";
inline constexpr const char* kPollEndedText = "Голосование завершено: ";
inline constexpr const char* kNotifyModeFailed = "Режим уведомлений не изменился: ";
inline constexpr const char* kSourceUnavailable = "Исходник недоступен";

using MemberEntry = backend::RoomMemberEntry;

// What the room view asks of MainView; the dialogs are MainView's.
struct RoomViewEvent {
    enum class Kind {
        OpenAccess,
        OpenInvite,
        OpenProfile,
        OpenRoomSettings,
        OpenEventDetails,
        OpenPollComposer,
        OpenPacks
    };
    Kind kind;
    std::string user_id;  // OpenProfile
    std::string display_name;
    std::optional<std::string> avatar_url;
    std::optional<backend::MemberRank> rank;
    bool can_moderate = false;
    std::optional<EventDetails> details = std::nullopt;  // OpenEventDetails
    int access_tab = 0;                                  // OpenAccess: 0 roles, 1 permissions
};

struct RoomViewOptions {
    std::function<bool()> window_active;                        // none: active
    std::function<void(const std::string&)> clear_room_toasts;  // the room was marked read
    std::chrono::milliseconds typing_expiry{10000};
    // A direct chat just made: its record may not say so yet, but it opens as one (side column closed).
    bool opens_direct = false;
    std::chrono::milliseconds history_retry_first{1000};
    std::chrono::milliseconds history_retry_max{30000};
    ComposerTimings composer;
    std::filesystem::path paste_folder;  // empty: the platform's private folder
    RoomMediaOptions media;              // videos opened with another program, audio clips
    // Opens a web or mail link with the system (the platform opener when unset).
    std::function<Result<void>(std::string_view)> open_external;
};

class RoomView : public QObject, public ComposerHost {
    Q_OBJECT
    QML_NAMED_ELEMENT(RoomViewController)
    QML_UNCREATABLE("created by the main view")

    Q_PROPERTY(kivo::ui::room::ComposerController* composer READ composer CONSTANT)
    Q_PROPERTY(kivo::ui::room::TimelineModel* timeline READ timeline CONSTANT)
    Q_PROPERTY(QString roomId READ room_id CONSTANT)
    Q_PROPERTY(QString roomName READ room_name NOTIFY roomChanged)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY roomChanged)
    Q_PROPERTY(QString avatarSource READ avatar_source NOTIFY roomChanged)
    Q_PROPERTY(QString colourKey READ colour_key NOTIFY roomChanged)
    Q_PROPERTY(bool isDirect READ is_direct NOTIFY roomChanged)
    Q_PROPERTY(bool isEncrypted READ is_encrypted NOTIFY roomChanged)
    Q_PROPERTY(QString jumpBadge READ jump_badge_text NOTIFY roomChanged)
    Q_PROPERTY(OpenState openState READ open_state NOTIFY openStateChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(HistoryState historyState READ history_state NOTIFY historyChanged)
    Q_PROPERTY(bool focusedTimeline READ focused_timeline NOTIFY timelineStateChanged)
    Q_PROPERTY(bool atEnd READ at_end NOTIFY timelineStateChanged)
    Q_PROPERTY(kivo::ui::room::RoomPins* pins READ pins CONSTANT)
    Q_PROPERTY(bool canPin READ can_pin NOTIFY rightsChanged)
    Q_PROPERTY(QString typingText READ typing_text NOTIFY typingChanged)
    Q_PROPERTY(kivo::ui::search::MessageSearch* roomSearch READ room_search NOTIFY roomSearchChanged)
    Q_PROPERTY(kivo::ui::emoji::EmojiPicker* emojiPicker READ emoji_picker NOTIFY emojiPickerChanged)
    Q_PROPERTY(kivo::ui::room::RoomMedia* media READ media CONSTANT)
    Q_PROPERTY(kivo::ui::room::RoomMenus* menus READ menus CONSTANT)
    Q_PROPERTY(bool canManagePacks READ can_manage_packs NOTIFY rightsChanged)
    Q_PROPERTY(int roleCount READ role_count NOTIFY rightsChanged)
    Q_PROPERTY(bool canInvite READ can_invite NOTIFY rightsChanged)
    Q_PROPERTY(bool canEditRoom READ can_edit_room NOTIFY rightsChanged)
    Q_PROPERTY(bool infoPanelOpen READ info_panel_open NOTIFY infoPanelChanged)
    Q_PROPERTY(bool showStateEvents READ show_state_events NOTIFY prefsApplied)
    Q_PROPERTY(bool showReceipts READ show_receipts NOTIFY prefsApplied)

public:
    enum class OpenState { Opening, Open, Failed };
    Q_ENUM(OpenState)
    // Loading older history: a failed page waits (Failed) and is tried again, never shown as the start.
    enum class HistoryState { Idle, Loading, Failed, AtStart };
    Q_ENUM(HistoryState)

    RoomView(Runtime runtime, std::shared_ptr<session::ActiveSession> session, content::RoomEntry room,
             prefs::PrefsStore* prefs, RoomViewOptions options = {}, QObject* parent = nullptr);
    ~RoomView() override;

    // MainView's copy of the room changed (a room-list batch held it).
    void set_room(content::RoomEntry room);
    // The settings changed: state lines, receipts, link cards and the typing line follow now.
    void apply_prefs();
    bool show_state_events() const;
    bool show_receipts() const;

    // ---- from the screen ----
    // The list is near its oldest row (or anything else that may want older history).
    Q_INVOKABLE void load_older_messages();
    // The user asks for the failed page again now.
    Q_INVOKABLE void retry_history();
    Q_INVOKABLE void mark_read();
    Q_INVOKABLE void set_at_end(bool at_end);
    Q_INVOKABLE void set_window_active(bool active);
    Q_INVOKABLE void return_to_live_timeline() override;
    // Shows the event's message: at once when it is loaded, else through a timeline around it.
    Q_INVOKABLE void jump_to_event(const QString& event_id);
    // A preview card's address is checked again at the click and opens only as a web link.
    Q_INVOKABLE void open_link_preview(const QString& url);
    // Scrolls to the event's row when it is loaded; false otherwise.
    Q_INVOKABLE bool scroll_to_event(const QString& event_id);
    Q_INVOKABLE void start_reply(const QString& item_id);
    Q_INVOKABLE void start_edit(const QString& item_id);
    Q_INVOKABLE void emit_details_event(const QString& user_id, const QString& display_name, const QString& avatar_url);
    void load_members();
    // ---- the side column and the dialogs it opens (each needs the opened room) ----
    // The header's button: closes the room's search first and then always shows the column.
    Q_INVOKABLE void toggle_info_panel();
    Q_INVOKABLE void close_info_panel();
    bool info_panel_open() const { return info_panel_open_; }
    Q_INVOKABLE void emit_view_event();
    Q_INVOKABLE void emit_packs_event();
    // The attach menu's "Голосование": the main view opens the poll composer for this room.
    Q_INVOKABLE void request_poll_composer();
    Q_INVOKABLE void emit_list_event();
    // The roles (0) or permissions (1) of this room, in the main view's dialog.
    Q_INVOKABLE void emit_access_event(int tab);
    const Runtime& runtime() const { return runtime_; }
    const std::shared_ptr<session::ActiveSession>& session() const { return session_; }
    // ---- actions on one message (by its row id) ----
    Q_INVOKABLE void toggle_reaction(const QString& item_id, const QString& key);
    Q_INVOKABLE void delete_message(const QString& item_id);
    // The failed local echo's "Повторить" (true) and "Удалить" (false).
    Q_INVOKABLE void retry_or_discard_echo(const QString& item_id, bool retry);
    Q_INVOKABLE void set_pinned(const QString& event_id, bool pin);
    // ---- the room's search ----
    Q_INVOKABLE void toggle_room_search();
    Q_INVOKABLE void close_room_search();
    search::MessageSearch* room_search() const { return room_search_.get(); }
    // The plain text (or caption) to the clipboard; nothing without text.
    void copy_message_text(const content::MessageEntry& message);
    // "m-readers" or "m-source" of the message menu: asks MainView for the event modal.
    Q_INVOKABLE void show_event_source(const QString& entry, const QString& row_id);
    // A link clicked in a message's text: permalinks open inside the program, web and mail links
    // with the system, anything else nowhere.
    Q_INVOKABLE void open_link(const QString& href);
    // The sender of a row: the profile card.
    Q_INVOKABLE void open_sender(const QString& item_id);
    // Who reacted, for the chip's tooltip: {people: [{userId, name, avatar}], more}.
    Q_INVOKABLE QVariantMap reaction_tooltip(const QString& key, const QStringList& senders, int count) const;
    // Shown at once; the server's refusal puts the previous mode back.
    void set_notification_mode(content::RoomNotifyMode mode);
    void load_permissions();

    // A click on a poll answer: the choice shows at once and is sent; a vote that fails is taken
    // back from what is shown, with a notice.
    Q_INVOKABLE void vote_poll(const QString& item_id, const QString& answer_id);
    // The author's "Завершить" asks first (one poll at a time); cancel closes the question, confirm
    // sends the end with the question as its text.
    Q_INVOKABLE void on_poll_end_click(const QString& item_id);
    Q_INVOKABLE void on_poll_end_cancel();
    Q_INVOKABLE void on_poll_end_confirm(const QString& item_id);

    // ---- the emoji picker: for the composer (no item id, with stickers) or a reaction to a message ----
    Q_INVOKABLE void open_emoji_picker(const QString& item_id = {});
    Q_INVOKABLE void close_emoji_picker();
    kivo::ui::emoji::EmojiPicker* emoji_picker() const { return picker_.get(); }

    // ---- state ----
    ComposerController* composer() const { return composer_; }
    TimelineModel* timeline() const { return model_; }
    QString room_id() const;
    QString room_name() const;
    QString subtitle() const;
    QString avatar_source() const;
    QString colour_key() const;
    bool is_direct() const { return room_.is_direct; }
    bool is_encrypted() const { return room_.is_encrypted; }
    QString jump_badge_text() const;
    OpenState open_state() const { return open_state_; }
    QString notice() const { return notice_; }
    HistoryState history_state() const { return history_; }
    bool loading_older() const { return history_ == HistoryState::Loading; }
    bool reached_start() const { return history_ == HistoryState::AtStart; }
    bool focused_timeline() const { return focused_timeline_; }
    bool at_end() const { return at_end_; }
    RoomPins* pins() const { return pins_; }
    // The media of its messages: the image viewer, audio, videos and files.
    RoomMedia* media() const { return media_; }
    bool can_pin() const { return can_pin_; }
    bool can_invite() const { return can_invite_; }
    bool can_edit_room() const { return can_edit_room_; }
    bool can_manage_packs() const { return computed_rights_.can_manage_packs; }
    // -1 while the own user may not change the roles.
    int role_count() const { return computed_rights_.role_count ? static_cast<int>(*computed_rights_.role_count) : -1; }
    bool can_moderate() const;
    RoomMenus* menus() const { return menus_; }
    std::vector<std::string> recent_emoji() const;
    const content::MessageEntry* message_of(const QString& item_id) const { return find_message(item_id); }
    QString typing_text() const;

    const content::RoomEntry& room() const { return room_; }
    const std::vector<content::TimelineEntry>& rows() const { return model_->rows(); }
    const std::shared_ptr<mx::Timeline>& live_timeline() const { return live_timeline_; }
    const std::vector<MemberEntry>& members() const { return members_; }
    const std::map<std::string, MemberProfile>& member_profiles() const { return member_profiles_; }
    const std::vector<std::string>& typing_users() const { return typing_users_; }
    // Tasks still running: finished ones are otherwise only swept at the next start.
    std::size_t task_count() {
        tasks_.prune();
        return tasks_.size() + pins_->task_count() + media_->task_count();
    }
    std::uint64_t resends_requested() const { return resends_; }
    std::uint64_t pages_requested() const { return pages_requested_; }

    // ---- ComposerHost ----
    bool has_timeline() const override { return live_timeline_ != nullptr; }
    bool send_on_enter() const override;
    void send_text(OutgoingText message) override;
    void send_attachments(OutgoingAttachments batch) override;
    void send_typing(bool typing) override;
    const content::MessageEntry* last_editable_message() const override;
    const std::vector<MemberEntry>& mention_members() const override { return members_; }
    std::string own_user_id() const override;
    std::filesystem::path paste_folder() const override;

signals:
    void roomChanged();
    void openStateChanged();
    void noticeChanged();
    void historyChanged();
    void timelineStateChanged();
    void rightsChanged();
    void typingChanged();
    void membersChanged();
    void roomSearchChanged();
    void emojiPickerChanged();
    void infoPanelChanged();
    void prefsApplied();
    // An emoji chosen in the composer's picker: the composer inserts it at its cursor.
    void composerEmoji(const QString& emoji);
    // A request for MainView (a dialog to open).
    void viewEvent(const kivo::ui::room::RoomViewEvent& event);
    // A message went out: the list shows its newest row and follows new ones.
    void scrollToEndRequested();
    // The list brings this row into view (the row id).
    void scrollToItemRequested(const QString& item_id);
    // A permalink to another room (its id or alias), with the event it names when it does.
    void openRoomRequested(const QString& room, const QString& event_id);

private:
    void on_room_opened(Result<backend::OpenedTimeline> result);
    void subscribe_timeline(backend::OpenedTimeline handle);
    void apply_timeline_diffs(const backend::TimelineUpdate& batch, const backend::ListFeedControl& control);
    void on_older_messages_loaded(const Result<bool>& result);
    void on_room_rights(bool can_pin, bool can_invite, bool can_edit);
    void on_typing_users(std::vector<std::string> ids);
    void on_members_loaded(std::vector<MemberEntry> members);
    void start_watchers();
    void request_older_page();
    void fill_history();
    void set_notice(QString text);
    void on_send_refused(const backend::SendRefusal& refusal);
    // Runs one backend action; its failure is the notice `failure`: error.
    template <class Job>
    void run_room_action(const char* failure, Job job);
    const content::MessageEntry* find_message(const QString& item_id) const;
    void open_checked_url(const std::string& url);

    Runtime runtime_;
    std::shared_ptr<session::ActiveSession> session_;
    content::RoomEntry room_;
    prefs::PrefsStore* prefs_;
    RoomViewOptions options_;
    TimelineModel* model_;
    ComposerController* composer_;
    RoomMenus* menus_;
    RoomPins* pins_;
    RoomMedia* media_;

    OpenState open_state_ = OpenState::Opening;
    std::shared_ptr<mx::Timeline> live_timeline_;
    std::optional<backend::OpenedTimeline> live_handle_;
    ViewTask diff_task_;
    ViewTask jump_task_;
    std::unique_ptr<search::MessageSearch> room_search_;
    HistoryState history_ = HistoryState::Idle;
    std::chrono::milliseconds history_backoff_{0};
    QTimer history_retry_;
    bool focused_timeline_ = false;
    bool marking_read_ = false;
    bool window_active_ = true;
    bool at_end_ = true;

    std::vector<MemberEntry> members_;
    std::map<std::string, MemberProfile> member_profiles_;
    bool can_pin_ = false;
    bool can_invite_ = false;
    bool can_edit_room_ = false;
    bool info_panel_open_ = false;
    ComputedRights computed_rights_;
    std::vector<std::string> typing_users_;
    ViewTask typing_expiry_;
    ViewTask typing_task_;
    ViewTask rights_task_;
    ViewTask refusals_task_;
    QString notice_;

    std::unique_ptr<kivo::ui::emoji::EmojiPicker, void (*)(kivo::ui::emoji::EmojiPicker*)> picker_{
        nullptr, [](kivo::ui::emoji::EmojiPicker* p) { p->deleteLater(); }};
    ViewTaskList tasks_;
    std::uint64_t resends_ = 0;
    std::uint64_t pages_requested_ = 0;
    std::uint64_t votes_sent_ = 0;
    std::map<std::string, std::uint64_t> last_vote_;  // poll row id -> its newest vote
    std::uint64_t generation_ = 0;                    // of the subscribed timeline: older results are dropped
};

}  // namespace kivo::ui::room

Q_DECLARE_METATYPE(kivo::ui::room::RoomViewEvent)
