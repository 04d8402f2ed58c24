#pragma once
// The window content after sign-in: the sidebar (account, search, tabs, folder tabs, room list),
// the room area (banners, the open room, the welcome block or the first-sync screen) and the
// dialog slots. Holds the room list as the backend reports it and derives what the sidebar shows.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "backend/list_feed.h"
#include "backend/notifications.h"
#include "backend/room_list.h"
#include "core/runtime.h"
#include "core/view_task.h"
#include "folders/folders.h"
#include "platform/platform.h"
#include "session/own_account.h"
#include "session/services.h"
#include "session/sync_state.h"
#include "ui/dialogs/invitation/invite_screen.h"
#include "ui/folders/chat_folders.h"
#include "ui/folders/folder_dialog.h"
#include "ui/main/dialog_slots.h"
#include "ui/main/folder_tab_model.h"
#include "ui/main/room_list_model.h"
#include "ui/main/room_rules.h"
#include "ui/room/room_view.h"
#include "ui/search/message_search.h"
#include "ui/security/security_view.h"

namespace kivo::prefs {
class PrefsStore;
}

namespace kivo::ui::dialogs {
class ProfileCard;
}

namespace kivo::ui::main_view {

// What the main view needs of the window and the desktop; the program wires the platform in,
// tests watch the calls.
struct MainViewHooks {
    std::function<void(std::uint32_t)> set_badge;
    std::function<bool()> window_active;
    std::function<void()> activate_window;
    std::function<void(platform::ToastRequest, std::function<void()>)> show_toast;
    std::function<void(const std::string&)> clear_room_toasts;
};

// The open context menu of a room row: a snapshot of the row's record, where the right button
// went down (window coordinates) and whether the notification list replaces the main list.
struct RoomMenu {
    content::RoomEntry entry;
    std::pair<float, float> position;
    bool notify_submenu_open = false;
};

// The room operations the room menu starts; each title prefixes the log line of its failure.
inline constexpr const char* kNotifyModeTitle = "Режим уведомлений";
inline constexpr const char* kAcceptTitle = "Приглашение не принято";
inline constexpr const char* kDeclineTitle = "Приглашение не отклонено";
inline constexpr const char* kPinTitle = "Закрепление";
inline constexpr const char* kMarkReadTitle = "Отметка о прочтении";
inline constexpr const char* kLeaveTitle = "Не удалось покинуть";

// The room's Matrix permalink: the prefix and the room id exactly as stored.
std::string room_permalink(std::string_view room_id);

class MainView : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(MainViewController)
    QML_UNCREATABLE("created by the root view")

public:
    // What fills the room area, in the order it is chosen.
    enum class RoomArea { Room, Invite, Welcome, FirstSync };
    Q_ENUM(RoomArea)
    // What fills the sidebar's list area.
    enum class ListArea { Search, Rooms, Note, Empty, Loading };
    Q_ENUM(ListArea)
    enum class Tab { All, Unread, Folder };
    Q_ENUM(Tab)
    // session::SyncStatus, as QML sees it.
    enum class Sync { Idle = 0, Running = 1, Offline = 2, Error = 3 };
    Q_ENUM(Sync)
    // Which list the room menu shows.
    enum class RoomMenuList { MainList, InviteList, NotifyList, FolderList };
    Q_ENUM(RoomMenuList)
    enum class RoomAction { Pin, Read, Link, Folders, Notify, Leave, Accept, Decline, FolderNew };
    Q_ENUM(RoomAction)
    enum class FolderAction { Rename, Left, Right, Delete };
    Q_ENUM(FolderAction)
    enum class BannerAction { None, UpdateNow, VerifyNow, VerifyDismiss };
    Q_ENUM(BannerAction)

private:
    Q_PROPERTY(kivo::ui::main_view::RoomListModel* rooms READ rooms CONSTANT)
    Q_PROPERTY(kivo::ui::main_view::FolderTabModel* folders READ folders CONSTANT)
    Q_PROPERTY(QString userId READ user_id CONSTANT)
    Q_PROPERTY(QString accountLabel READ account_label NOTIFY accountChanged)
    Q_PROPERTY(QString ownAvatar READ own_avatar NOTIFY accountChanged)
    Q_PROPERTY(QString greeting READ greeting NOTIFY accountChanged)
    Q_PROPERTY(Sync syncStatus READ sync_state NOTIFY syncChanged)
    Q_PROPERTY(QString unreadCountText READ unread_count_text NOTIFY unreadCountChanged)
    Q_PROPERTY(QString folderSyncError READ folder_sync_error NOTIFY folderSyncErrorChanged)
    Q_PROPERTY(Tab tab READ tab_kind NOTIFY tabChanged)
    Q_PROPERTY(QString query READ query NOTIFY queryChanged)
    Q_PROPERTY(ListArea listArea READ list_area NOTIFY listAreaChanged)
    Q_PROPERTY(QString emptyNote READ empty_note NOTIFY tabChanged)
    Q_PROPERTY(qreal sidebarWidth READ sidebar_width NOTIFY sidebarWidthChanged)
    Q_PROPERTY(QString selectedRoom READ selected_room NOTIFY roomAreaChanged)
    Q_PROPERTY(RoomArea roomArea READ room_area NOTIFY roomAreaChanged)
    Q_PROPERTY(kivo::ui::room::RoomView* roomView READ room_view NOTIFY roomViewChanged)
    Q_PROPERTY(kivo::ui::dialogs::InviteScreen* inviteScreen READ invite_screen NOTIFY inviteScreenChanged)
    Q_PROPERTY(QString openRoomName READ open_room_name NOTIFY openRoomNameChanged)
    Q_PROPERTY(QVariantList banners READ banners NOTIFY bannersChanged)
    Q_PROPERTY(QString welcomeSubtitle READ welcome_subtitle NOTIFY deviceVerifiedChanged)
    Q_PROPERTY(bool copied READ copied NOTIFY copiedChanged)
    Q_PROPERTY(QVariantList dialogs READ dialogs NOTIFY dialogsChanged)
    // The controller of the "folder" slot; null while that slot is empty.
    Q_PROPERTY(kivo::ui::chat_folders::FolderDialog* folderDialog READ folder_dialog NOTIFY folderDialogChanged)
    Q_PROPERTY(bool overlayOpen READ overlay_open NOTIFY overlayChanged)
    Q_PROPERTY(QVariantMap folderMenu READ folder_menu NOTIFY folderMenuChanged)
    Q_PROPERTY(QVariantMap roomMenu READ room_menu NOTIFY roomMenuChanged)
    Q_PROPERTY(QString roomMenuRoom READ room_menu_room NOTIFY roomMenuChanged)
    Q_PROPERTY(bool showPreview READ show_preview NOTIFY prefsChanged)
    Q_PROPERTY(bool signingOut READ signing_out NOTIFY signingOutChanged)
    Q_PROPERTY(kivo::ui::security_view::SecurityView* security READ security CONSTANT)
    Q_PROPERTY(kivo::ui::search::MessageSearch* messageSearch READ message_search CONSTANT)
    Q_PROPERTY(bool roomsExpanded READ rooms_expanded NOTIFY listValuesChanged)
    Q_PROPERTY(int roomMatches READ visible_count NOTIFY listValuesChanged)
    Q_PROPERTY(QString indexProgress READ index_progress NOTIFY indexProgressChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)

public:
    MainView(Runtime runtime, std::shared_ptr<session::ActiveSession> session, bool fresh_login,
             prefs::PrefsStore* prefs, MainViewHooks hooks = {}, session::SyncWatchOptions sync_options = {},
             QObject* parent = nullptr);
    ~MainView() override;

    // ---- sidebar ----
    Q_INVOKABLE void open_room(const QString& room_id);
    Q_INVOKABLE void select_tab(kivo::ui::main_view::MainView::Tab tab);  // All or Unread
    Q_INVOKABLE void select_folder(const QString& folder_id);
    Q_INVOKABLE void set_search_text(const QString& text);
    Q_INVOKABLE void open_first_visible();
    // The room on this row of the list (keyboard: Enter on the current row).
    Q_INVOKABLE void open_row(int row);
    // ---- global search ----
    Q_INVOKABLE void open_room_hit(const QString& room_id);
    Q_INVOKABLE void expand_room_hits();
    Q_INVOKABLE void open_message_hit(const QString& room_id, const QString& event_id);
    Q_INVOKABLE void more_message_hits();
    // How a hit's room is drawn: {found, name, avatar, direct}; found is false for a room not in the list.
    Q_INVOKABLE QVariantMap hit_room(const QString& room_id) const;
    Q_INVOKABLE void sidebar_drag(qreal pointer_x, qreal root_left);
    Q_INVOKABLE void sidebar_drop();
    Q_INVOKABLE void open_folder_menu(const QString& folder_id, qreal x, qreal y);
    Q_INVOKABLE void close_folder_menu();
    Q_INVOKABLE void folder_menu_action(kivo::ui::main_view::MainView::FolderAction action);
    Q_INVOKABLE void retry_folder_sync();
    // ---- room context menu ----
    Q_INVOKABLE void open_room_menu(const QString& room_id, qreal x, qreal y);
    Q_INVOKABLE void close_room_menu();
    Q_INVOKABLE void room_menu_action(kivo::ui::main_view::MainView::RoomAction action);
    // The notification list's row: 0 default, 1 all messages, 2 mentions only, 3 none.
    Q_INVOKABLE void room_menu_notify(int index);
    // The folder list's row, by the folder's position in the tabs.
    Q_INVOKABLE void room_menu_folder(int position);
    // ---- dialogs (each slot holds one; opening again replaces it) ----
    Q_INVOKABLE void open_new_chat(bool room_tab);
    // A permalink's room (an id or an alias) opens when the user is in it; else it is offered to join.
    void open_room_link(const QString& address, const QString& event);
    Q_INVOKABLE void open_folder_dialog_create();
    Q_INVOKABLE void open_settings();
    Q_INVOKABLE void close_dialog(const QString& slot);
    Q_INVOKABLE void close_invite_screen();
    // Escape: closes the topmost dialog, else the folder menu, else the room menu. False when
    // nothing was open.
    Q_INVOKABLE bool close_topmost();
    // ---- room area ----
    Q_INVOKABLE void copy_own_address();
    Q_INVOKABLE void banner_action(kivo::ui::main_view::MainView::BannerAction action);
    Q_INVOKABLE void sign_out();

    // Applies one room-list batch; a batch that does not fit asks the backend for the whole list.
    void apply_room_list_updates(const backend::RoomListUpdate& batch);
    void set_sync_status(session::SyncStatus status);
    void decide_toast(const backend::NotificationNotice& notice);
    void apply_account_info(std::optional<session::OwnProfile> profile, bool whats_new);
    // A short non-modal line over the window, gone after a few seconds.
    void show_notice(QString text);

    RoomListModel* rooms() const { return model_; }
    FolderTabModel* folders() const { return folder_tabs_; }
    QString user_id() const;
    QString account_label() const;
    QString own_avatar() const;
    QString greeting() const;
    int sync_status() const { return static_cast<int>(sync_status_); }
    Sync sync_state() const { return static_cast<Sync>(sync_status_); }
    bool rooms_loaded() const { return rooms_loaded_; }
    // A sync has completed (now or in an earlier run) and the list has loaded: only then does an
    // empty list mean an account without rooms.
    bool list_settled() const { return rooms_loaded_ && synced_; }
    int room_count() const { return static_cast<int>(rooms_.size()); }
    int visible_count() const { return static_cast<int>(visible_.size()); }
    QString unread_count_text() const { return unread_count_text_; }
    QString folder_sync_error() const;
    Tab tab_kind() const { return static_cast<Tab>(tab_.kind); }
    QString query() const { return QString::fromStdString(query_); }
    ListArea list_area() const { return list_area_; }
    QString empty_note() const;
    qreal sidebar_width() const { return sidebar_width_; }
    QString selected_room() const;
    RoomArea room_area() const;
    // The open room's view controller; null while no room view is open.
    room::RoomView* room_view() const { return room_view_.get(); }
    // The invitation screen of the open invited room; null otherwise.
    dialogs::InviteScreen* invite_screen() const { return invite_screen_.get(); }
    security_view::SecurityView* security() const { return security_; }
    QString open_room_name() const { return open_room_name_; }
    QVariantList banners() const { return banners_; }
    bool device_verified() const { return device_verified_; }
    QString welcome_subtitle() const;
    bool copied() const { return copied_; }
    QVariantList dialogs() const { return dialog_slots_.list(); }
    bool overlay_open() const { return !dialog_slots_.empty() || folder_menu_ || room_menu_; }
    chat_folders::FolderDialog* folder_dialog() const { return folder_dialog_; }
    QVariantMap folder_menu() const;
    QVariantMap room_menu() const;
    QString room_menu_room() const;
    bool show_preview() const;
    bool signing_out() const { return signing_out_; }
    search::MessageSearch* message_search() const { return message_search_; }
    bool rooms_expanded() const { return rooms_expanded_; }
    QString index_progress() const { return index_progress_; }
    QString notice() const { return notice_; }

    bool fresh_login() const { return fresh_login_; }
    const std::shared_ptr<session::ActiveSession>& session() const { return session_; }
    const std::vector<content::RoomEntry>& all_rooms() const { return rooms_; }
    const std::vector<std::size_t>& visible_rooms() const { return visible_; }
    const SidebarTab& tab() const { return tab_; }
    // Shown by the sign-in view after the sign-out, when it did not end cleanly.
    QString sign_out_notice() const { return sign_out_notice_; }
    std::size_t short_task_count() const { return short_tasks_.size(); }
    std::uint64_t resends_requested() const { return resends_; }
    chat_folders::ChatFolders& chat_folders() const { return *chat_folders_; }

signals:
    void accountChanged();
    void syncChanged();
    void unreadCountChanged();
    void folderSyncErrorChanged();
    void tabChanged();
    void queryChanged();
    void listAreaChanged();
    void sidebarWidthChanged();
    void roomAreaChanged();
    // The room view was dropped or made: each switch to another room signals twice (null, then
    // the new one), so the room area's Loader makes a fresh view for every room.
    void roomViewChanged();
    void inviteScreenChanged();
    void openRoomNameChanged();
    void bannersChanged();
    void deviceVerifiedChanged();
    void copiedChanged();
    void dialogsChanged();
    void folderDialogChanged();
    void overlayChanged();
    void folderMenuChanged();
    void roomMenuChanged();
    void signingOutChanged();
    void listValuesChanged();
    void indexProgressChanged();
    void noticeChanged();
    // A setting changed: what every open view draws from the settings follows at once.
    void prefsChanged();
    // The search input is emptied (a room of the search panel was opened).
    void searchTextCleared();
    // The sign-out has finished, whatever its outcome.
    void signedOut();

public:
    using DialogContent = main_view::DialogContent;
    // Fills the slot (dropping what it held: one dialog per slot), above the slots drawn under it.
    void open_dialog(const QString& slot, DialogContent content);
    // The controller in a slot; null when the slot is empty or has no controller.
    QObject* dialog_controller(const QString& slot) const { return dialog_slots_.controller(slot); }

private:
    void recompute_visible_rooms(bool reset_rows);
    // Works out the values QML reads from the room list and the folders, and signals only those
    // that changed.
    void refresh_list_values();
    void refresh_banners();
    void emit_overlay_if_changed();
    // The one place a room view is made for an opened room, and dropped when another opens.
    void create_room_view(const content::RoomEntry& room);
    void open_new_chat_dialog(bool room_tab, const QString& query);
    void open_profile_card(dialogs::ProfileCard* card);
    void drop_room_view();
    void on_room_view_event(const room::RoomViewEvent& event);
    // Shows the invitation screen of `room`, or none; the one before is dropped.
    void replace_invite_screen(const content::RoomEntry* room);
    void refresh_folder_filter();
    void on_folders_changed();
    void sign_out_with(QString notice);
    // Starts a room operation on the run time; its failure is one WARN line and a short notice.
    template <class Op>
    void run_room_action(const char* title, Op operation);
    void give_search_rooms();
    // The one call that puts a room into a chat folder or takes it out.
    void set_folder_membership(const std::string& room_id, const std::string& folder_id, bool included);
    void open_folder_dialog_with_room(const std::string& room_id);
    // Replaces (and drops) the folder dialog that was open.
    void open_folder_dialog(chat_folders::FolderDialog* dialog);
    void drop_folder_dialog();
    const content::RoomEntry* find_room(const std::string& room_id) const;

    Runtime runtime_;
    std::shared_ptr<session::ActiveSession> session_;
    bool fresh_login_;
    prefs::PrefsStore* prefs_;
    MainViewHooks hooks_;

    RoomListModel* model_;
    FolderTabModel* folder_tabs_;
    std::vector<content::RoomEntry> rooms_;
    std::vector<std::size_t> visible_;
    std::string query_;
    SidebarTab tab_;
    std::set<std::string> folder_filter_;
    bool rooms_loaded_ = false;
    bool synced_ = false;
    std::unique_ptr<chat_folders::ChatFolders> chat_folders_;

    std::optional<std::string> selected_room_;
    std::unique_ptr<room::RoomView> room_view_;
    bool invite_open_ = false;
    std::unique_ptr<dialogs::InviteScreen, void (*)(QObject*)> invite_screen_{nullptr,
                                                                              [](QObject* o) { o->deleteLater(); }};
    std::optional<std::string> pending_room_;
    // The direct chat "Написать" made: it opens as one before its record says so.
    std::optional<std::string> new_direct_room_;

    DialogSlots dialog_slots_;
    // The security dialog: its "security" slot follows whether it shows.
    security_view::SecurityView* security_ = nullptr;
    void follow_security();
    chat_folders::FolderDialog* folder_dialog_ = nullptr;  // a child of this view
    std::optional<std::pair<std::string, std::pair<qreal, qreal>>> folder_menu_;
    std::optional<RoomMenu> room_menu_;
    bool folder_submenu_open_ = false;
    std::optional<std::string> own_display_name_;
    std::optional<std::string> own_avatar_url_;
    float sidebar_width_ = 320.0f;
    bool copied_ = false;
    bool device_verified_ = false;
    bool verify_dismissed_ = false;
    session::SyncStatus sync_status_ = session::SyncStatus::Idle;
    bool sync_disk_full_ = false;
    bool signing_out_ = false;
    QString sign_out_notice_;
    std::uint64_t resends_ = 0;
    // What QML last saw, so that a batch changing none of it signals nothing.
    QString unread_count_text_;
    ListArea list_area_ = ListArea::Loading;
    QString open_room_name_;
    QVariantList banners_;
    RoomArea room_area_seen_ = RoomArea::FirstSync;
    QString folder_sync_error_seen_;
    bool overlay_seen_ = false;

    backend::ListFeedControl room_list_control_;
    ViewTask room_list_task_;
    ViewTask list_loaded_task_;
    ViewTask notification_task_;
    ViewTask toast_click_task_;
    ViewTask sync_status_task_;
    ViewTask session_end_task_;
    ViewTask account_task_;
    ViewTask sign_out_task_;
    ViewTaskList short_tasks_;
    Sender<std::string> toast_clicks_;
    QTimer day_timer_;
    search::MessageSearch* message_search_ = nullptr;
    bool rooms_expanded_ = false;
    QString index_progress_;
    QString notice_;
    ViewTask notice_task_;
    ViewTask progress_task_;
};

// What the sidebar's list area shows: the search panel while there is a query, the rows when any
// are visible, a note when the tab or search hides every room, the empty state of an account
// without rooms, the placeholders until the list has loaded.
MainView::ListArea list_area_for(bool searching, std::size_t visible, std::size_t rooms, bool loaded);

}  // namespace kivo::ui::main_view
