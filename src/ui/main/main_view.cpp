/*
 * Holds the state behind the main window: it mirrors the room list, filters it for the sidebar,
 * picks what fills the room area, and runs menus, dialogs, banners, toasts and sign-out.
 * Background jobs go through runtime_.spawn; longer-lived ones report over channels, which view
 * tasks read to update the members. The shared base is rooms_, and visible_ holds indexes into it,
 * so recompute_visible_rooms has to follow a change of rooms_ before a row is looked up.
 * refresh_list_values then compares derived values with those last announced and signals the
 * differences.
 */
#include "ui/main/main_view.h"

#include <array>
#include <chrono>
#include <exception>

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QtQml/qqmlextensionplugin.h>
#include <qcoro/qcorotimer.h>

#include "backend/joining.h"
#include "backend/leaving.h"
#include "backend/room_ops.h"
#include "backend/room_tags.h"
#include "content/permalink.h"
#include "core/channel.h"
#include "core/log.h"
#include "core/result_task.h"
#include "matrix/client/account.h"
#include "matrix/client/client.h"
#include "matrix/client/room_list_service.h"
#include "matrix/client/sync_service.h"
#include "matrix/core/error.h"
#include "session/logout.h"
#include "shell/prefs.h"
#include "ui/components/media_image_provider.h"
#include "ui/components/qt_text.h"
#include "ui/settings/settings_dialog.h"
#include "updater/updater.h"

// The room area shows the room view's QML module.
Q_IMPORT_QML_PLUGIN(Kivo_Ui_RoomPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_SecurityPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_SearchPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_AccessPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_NewChatPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_InvitePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_Dialogs_InvitationPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_Dialogs_ProfilePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_Dialogs_PollPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_Dialogs_EventDetailsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_SettingsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_Settings_AccountPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_RoomSettingsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_PacksPlugin)

namespace kivo::ui::main_view {

namespace {

// Compared for inequality with the version stored in the preferences, so changing this string
// shows the news once more to users with a restored session.
constexpr std::string_view kChangelogVersion = "0.1.0";
// Caps the rows given to the model during a search, not the matches: visible_ still holds them
// all.
constexpr std::size_t kSearchRoomRows = 4;

// Wraps a plain call in a coroutine so that it can be handed to runtime_.spawn; the by-value
// client keeps the object alive while the handler is registered.
QCoro::Task<void> register_notices(std::shared_ptr<mx::Client> client, backend::NotificationContext context) {
    backend::register_notification_handler(*client, std::move(context));
    co_return;
}

// Tells the view once the list has loaded and a sync has completed, in this run or an earlier one
// (the store then holds the server's position). An account without rooms gets no batch at all, and
// the view must still leave its loading placeholders; before any sync, an empty list says nothing.
QCoro::Task<void> follow_list_loaded(std::shared_ptr<mx::SyncService> sync, std::weak_ptr<mx::Client> client,
                                     Sender<bool> out) {
    auto service = sync->room_list_service();
    auto list = service ? service->room_list("all_rooms") : nullptr;
    // Without the service or the list the job ends without sending, and the view's loaded flag is
    // then left to the first batch of rooms.
    if (!list) co_return;
    auto states = list->loading_state().subscribe();
    bool loaded = false;
    while (!loaded) {
        auto state = co_await states.next();
        if (!state) co_return;
        loaded = state->loaded;
    }
    // The position is kept once a sync answer is processed, before the service says how it went.
    auto syncs = sync->state().subscribe();
    // The state's content is not looked at: each change is just an occasion to check for a sync
    // token. The client is locked anew each time, so that waiting here does not keep it alive
    // after the session has dropped it.
    while (co_await syncs.next()) {
        auto c = client.lock();
        if (!c) co_return;
        if (c->sync_token()) {
            out.send(true);
            co_return;
        }
    }
}

// Waits for one room operation; the view is not kept alive, and told of a failure only while it lives.
QCoro::Task<void> await_room_action(std::string title, QCoro::Task<Result<void>> job, QPointer<MainView> view) {
    // The title, job and guarded pointer are parameters by value because this coroutine is
    // detached and may outlive both its caller and the view. A failure is logged in either case;
    // the notice needs a living view.
    try {
        auto result = co_await std::move(job);
        if (!result) {
            log::get("kivo::ui::main_view")->warn("{}: {}", title, result.error().display());
            if (view) view->show_notice(qs(title + ": " + result.error().display()));
        }
    } catch (const std::exception&) {
        // The operation died or the run time went away: nothing to report.
    }
}

// Short labels after "Уведомления", by mode + 1.
constexpr std::array<const char*, 4> kNotifyShort = {"По умолчанию", "Все", "Упоминания", "Выключены"};

}  // namespace

// The order of the tests decides. A search wins even with no match; otherwise visible rows win
// even before loading has finished. With no visible row, 12 rooms and loaded give Note, 0 rooms
// and loaded give Empty, and anything not yet loaded gives Loading.
MainView::ListArea list_area_for(bool searching, std::size_t visible, std::size_t rooms, bool loaded) {
    using Area = MainView::ListArea;
    if (searching) return Area::Search;
    if (visible > 0) return Area::Rooms;
    if (loaded && rooms > 0) return Area::Note;
    return loaded ? Area::Empty : Area::Loading;
}

std::string room_permalink(std::string_view room_id) {
    std::string link(content::kPermalinkPrefix);
    link += room_id;
    return link;
}

MainView::MainView(Runtime runtime, std::shared_ptr<session::ActiveSession> session, bool fresh_login,
                   prefs::PrefsStore* prefs, MainViewHooks hooks, session::SyncWatchOptions sync_options,
                   QObject* parent)
    : QObject(parent),
      runtime_(std::move(runtime)),
      session_(std::move(session)),
      fresh_login_(fresh_login),
      prefs_(prefs),
      hooks_(std::move(hooks)),
      model_(new RoomListModel(this)),
      folder_tabs_(new FolderTabModel(this)) {
    connect(&dialog_slots_, &DialogSlots::closeRequested, this, &MainView::close_dialog);
    // 1. What's new: a fresh sign-in marks it seen; a restored session shows it once per version.
    bool whats_new = false;
    // Without a preferences store there is nowhere to remember what was seen, so the news stays
    // off.
    if (prefs_) {
        if (fresh_login_) prefs_->set_changelog_seen(std::string(kChangelogVersion));
        else whats_new = prefs_->get().changelog_seen != kChangelogVersion;
    }
    // 2. The device's state (the security dialog follows it).
    device_verified_ = session_->watches->device_verified.get();
    // The current value was read just before, and the loop skips equal values, so a first value
    // that repeats it causes neither a signal nor a banner rebuild.
    view_task(this, [this, sub = session_->watches->device_verified.subscribe()]() mutable -> ViewCoroutine {
        while (auto verified = co_await sub.next()) {
            if (device_verified_ == *verified) continue;
            device_verified_ = *verified;
            emit deviceVerifiedChanged();
            refresh_banners();
        }
    });
    // 3-5. The room list.
    auto stream = backend::start_room_list(runtime_, session_->sync_service);
    // Kept for two later uses: apply_room_list_updates asks through it for the whole list when a
    // batch does not fit, and the destructor stops the stream with it.
    room_list_control_ = stream.control;
    log::get("kivo::ui::main_view")->info("KIVO_OPEN_ROOM debug_open=\"\"");
    // Every UI task first lets the constructor end: what its channel already holds is applied
    // from the event loop, never inside the constructor.
    room_list_task_.start([this, rx = std::move(stream.updates)]() mutable -> ViewCoroutine {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        while (auto batch = co_await rx.next()) apply_room_list_updates(*batch);
    });
    auto [loaded_tx, loaded_rx] = make_channel<bool>();
    // The lambda merely calls the coroutine, whose by-value parameters own what it needs once the
    // lambda is gone. The client goes in as a weak pointer, so this wait does not prolong its
    // life.
    auto follow_loaded = [sync = session_->sync_service, client = std::weak_ptr<mx::Client>(session_->client),
                          loaded_tx] { return follow_list_loaded(sync, client, loaded_tx); };
    auto loading = runtime_.spawn(std::move(follow_loaded));
    (void)loading;
    list_loaded_task_.start([this, rx = std::move(loaded_rx)]() mutable -> ViewCoroutine {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        // One value is enough, hence a single test and no loop. If the channel ends without a
        // value the flags stay as they are.
        if (co_await rx.next()) {
            rooms_loaded_ = true;
            synced_ = true;
            refresh_list_values();
        }
    });
    // 6-8. Notifications and clicks on their toasts.
    auto [clicks_tx, clicks_rx] = make_channel<std::string>();
    // The sender is copied into each toast's click callback, and the task below reads the room ids
    // from the other end. The callback therefore holds no pointer to the view and can be called
    // after the view is gone.
    toast_clicks_ = clicks_tx;
    auto [notice_tx, notice_rx] = make_channel<backend::NotificationNotice>();
    backend::NotificationContext context{session_->user_id, session_->start_ms, session_->started_at, notice_tx};
    auto registering = runtime_.spawn(
        [client = session_->client, context = std::move(context)] { return register_notices(client, context); });
    (void)registering;
    notification_task_.start([this, rx = std::move(notice_rx)]() mutable -> ViewCoroutine {
        while (auto notice = co_await rx.next()) decide_toast(*notice);
    });
    toast_click_task_.start([this, rx = std::move(clicks_rx)]() mutable -> ViewCoroutine {
        while (auto room = co_await rx.next()) {
            // The window comes forward before the room opens; the hook is optional, and without it
            // the room still opens.
            if (hooks_.activate_window) hooks_.activate_window();
            open_room(QString::fromStdString(*room));
        }
    });
    // 9. The sync status, and the end of the session when the server forgot the token.
    auto [status_tx, status_rx] = make_channel<session::SyncStatus>();
    auto [ended_tx, ended_rx] = make_channel<Error>();
    // Both results of the watcher travel on separate channels: status values repeat for as long as
    // it runs, while the end of the session is a single error read by its own task.
    auto watch = [sync = session_->sync_service, client = std::weak_ptr<mx::Client>(session_->client),
                  scope = session_->scope, status_tx, ended_tx, sync_options] {
        return session::watch_sync_state(sync, client, scope, status_tx, ended_tx, sync_options);
    };
    auto watching = runtime_.spawn(std::move(watch));
    (void)watching;
    sync_status_task_.start([this, rx = std::move(status_rx)]() mutable -> ViewCoroutine {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        while (auto status = co_await rx.next()) set_sync_status(*status);
    });
    session_end_task_.start([this, rx = std::move(ended_rx)]() mutable -> ViewCoroutine {
        // Read once, since one such error already signs the user out. The text is passed along so
        // that the sign-out can add its own outcome to it.
        if (auto error = co_await rx.next())
            sign_out_with(QStringLiteral("Сервер завершил сессию: ") + qs(error->display()));
    });
    // 10. The own profile, then the changelog once.
    account_task_.start([this, whats_new]() -> ViewCoroutine {
        std::optional<session::OwnProfile> profile;
        // A failure of the job arrives as an exception at the co_await. Catching it here lets the
        // code below run either way, so the news still opens for a user whose profile could not be
        // loaded.
        try {
            auto job = [client = session_->client] { return session::load_own_profile(client); };
            auto task = runtime_.spawn(std::move(job));
            profile = co_await std::move(task);
        } catch (const std::exception&) {
            // No profile: the header shows the user id.
        }
        apply_account_info(std::move(profile), whats_new);
    });
    // 12. The crawler reads the user's choice from the session.
    if (prefs_) session_->watches->index_history.store(prefs_->get().index_history);
    // 13. The global message search; the room list hands it the rooms as they come.
    message_search_ = new search::MessageSearch(runtime_, session_->search_index, session_->watches, std::nullopt, {},
                                                this);
    progress_task_.start([this, sub = session_->watches->crawl_progress.subscribe()]() mutable -> ViewCoroutine {
        while (auto progress = co_await sub.next()) {
            // With 3 of 10 rooms complete the text names both numbers; with 10 of 10, or no rooms
            // at all, it is empty. Equal texts are dropped below, so progress that leaves these
            // numbers alone sends no signal.
            const QString text = progress->rooms > progress->complete_rooms
                                     ? QStringLiteral("История проиндексирована в %1 из %2 чатов")
                                           .arg(progress->complete_rooms)
                                           .arg(progress->rooms)
                                     : QString();
            if (text == index_progress_) continue;
            index_progress_ = text;
            emit indexProgressChanged();
        }
    });
    // 14. The folder store: the tabs, the folder filter and the room menu read its document.
    chat_folders_ = std::make_unique<chat_folders::ChatFolders>(runtime_, session_->client, session_->data_dir,
                                                                session_->user_id);
    connect(chat_folders_.get(), &chat_folders::ChatFolders::changed, this, &MainView::on_folders_changed);
    // Called once by hand so that the filter and tabs match the document the store starts with,
    // without waiting for its first signal.
    on_folders_changed();
    // 17. The sidebar width.
    sidebar_width_ = clamp_sidebar_width(prefs_ ? prefs_->get().sidebar_width : 320.0f);
    if (auto* updater = updater::Updater::instance())
        connect(updater, &updater::Updater::changed, this, &MainView::refresh_banners);
    // Date labels say "yesterday" after midnight without any room changing.
    day_timer_.setInterval(std::chrono::minutes(1));
    connect(&day_timer_, &QTimer::timeout, model_, &RoomListModel::refresh_times);
    day_timer_.start();
    // The security service and its dialog, for the life of the view.
    auto security = security_view::start_security(runtime_, session_);
    security_ = new security_view::SecurityView(runtime_, std::move(security.ops), std::move(security.updates),
                                                qs(session_->user_id), fresh_login_, std::chrono::seconds(15), this);
    connect(security_, &security_view::SecurityView::changed, this, &MainView::follow_security);
    // Run once by hand after connecting, because the new security view may already be in a mode
    // that needs its dialog open.
    follow_security();
    refresh_banners();
}

// Brings the dialog slot in line with the security view's mode. It acts just where the two
// disagree, so repeated signals open the dialog once; when they agree, the banners alone are
// refreshed, since the verify banner depends on the same state.
void MainView::follow_security() {
    const bool showing = security_->mode() != security_view::SecurityView::Mode::Closed;
    const bool slotted = dialog_slots_.holds(QStringLiteral("security"));
    if (showing && !slotted) open_dialog("security", {QStringLiteral("Подтверждение устройства"), {}});
    else if (!showing && slotted) close_dialog(QStringLiteral("security"));
    else refresh_banners();
}

// Stops the stream explicitly, since its producer was started on the runtime and not as a child of
// this object.
MainView::~MainView() { room_list_control_.stop(); }

// Returns a pointer into rooms_, which the next batch may invalidate. Callers must not keep it
// across a co_await or a change of the list; a copy of the id or the entry is what lasts.
const content::RoomEntry* MainView::find_room(const std::string& room_id) const {
    for (const auto& r : rooms_)
        if (r.room_id == room_id) return &r;
    return nullptr;
}

// Applies one batch to rooms_ and then brings everything derived from it up to date. The filter
// comes first, because later steps can open a room and read visible_; refresh_list_values comes
// last, so it compares the final state, including a selection changed on the way.
void MainView::apply_room_list_updates(const backend::RoomListUpdate& batch) {
    // The whole batch is checked against the current size before its first splice is applied, so
    // rooms_ is never left with half of it. This is also why the result of each splice can be
    // ignored below.
    if (!batch_fits(batch, rooms_.size())) {
        // The two sides lost step: nothing of this batch is applied, the next one is the whole list.
        ++resends_;
        log::get("kivo::ui::main_view")->warn("список комнат: правка не подходит, запрошен весь список");
        room_list_control_.request_resend();
        return;
    }
    for (const auto& splice : batch) (void)content::apply_room_entry_diff(splice, rooms_);
    rooms_loaded_ = true;
    recompute_visible_rooms(false);
    // Set on each batch but passed on only when it differs, so a batch that just reorders messages
    // or counts need not disturb the crawler.
    session_->watches->crawl_rooms.set_if_changed(joined_rooms(rooms_));
    give_search_rooms();
    // A room asked for before it was in the list opens as soon as a batch brings it. The wait is
    // cleared before open_room runs; while the room is still absent, it stays pending for the next
    // batch.
    if (pending_room_ && find_room(*pending_room_)) {
        const std::string id = *std::exchange(pending_room_, std::nullopt);
        open_room(qs(id));
    }
    // An open invitation has three outcomes: its room has left the list and the screen closes, it
    // is still an invitation and nothing happens, or it has become a joined room and is reopened
    // as one.
    if (invite_open_ && selected_room_) {
        const auto* room = find_room(*selected_room_);
        if (!room) {
            invite_open_ = false;
            selected_room_.reset();
            replace_invite_screen(nullptr);
        } else if (!room->is_invite) {
            // The selection must be emptied first, since open_room returns at once when asked for
            // the room already selected. The id is moved to a local because the selection is its
            // only holder here.
            const std::string id = *std::exchange(selected_room_, std::nullopt);
            invite_open_ = false;
            replace_invite_screen(nullptr);
            open_room(qs(id));
        }
    }
    // The open room's view gets its room's new record (and marks it read when it may).
    if (room_view_ && selected_room_)
        if (const auto* open = find_room(*selected_room_)) room_view_->set_room(*open);
    // Counted over rooms_, not over the visible rows, so neither a search nor a tab changes the
    // badge.
    if (hooks_.set_badge) hooks_.set_badge(taskbar_count(rooms_));
    refresh_list_values();
}

// Recomputes each value derived from the rooms, folders, tab and query, and signals the ones that
// differ from what was last announced. It can therefore be called after any change without working
// out what that change touched.
void MainView::refresh_list_values() {
    const auto unread = static_cast<std::uint64_t>(std::count_if(rooms_.begin(), rooms_.end(), counts_as_unread));
    const QString unread_text = unread == 0 ? QString() : qs(tab_count_text(unread));
    if (unread_text != unread_count_text_) {
        unread_count_text_ = unread_text;
        emit unreadCountChanged();
    }
    std::vector<FolderTab> tabs;
    for (const auto& f : chat_folders_->document().folders) {
        const auto n = folder_unread_count(rooms_, f);
        // A count of zero becomes an empty text, which shows no number. Both the kind and the id
        // are compared, because a folder id means something only while a folder tab is chosen.
        tabs.push_back({qs(f.id), qs(f.name), n == 0 ? QString() : qs(tab_count_text(n)),
                        tab_.kind == SidebarTab::Kind::Folder && tab_.folder_id == f.id});
    }
    folder_tabs_->set_tabs(std::move(tabs));
    // Uses the full number of matches in visible_, not the shortened rows of the search panel.
    const ListArea area = list_area_for(!query_.empty(), visible_.size(), rooms_.size(), list_settled());
    if (area != list_area_) {
        list_area_ = area;
        emit listAreaChanged();
    }
    const QString error = folder_sync_error();
    if (error != folder_sync_error_seen_) {
        folder_sync_error_seen_ = error;
        emit folderSyncErrorChanged();
    }
    QString name;
    if (selected_room_)
        if (const auto* room = find_room(*selected_room_)) name = qs(room->name.view());
    if (name != open_room_name_) {
        open_room_name_ = name;
        emit openRoomNameChanged();
    }
    // Catches changes of the area that no caller announced, such as the step from first sync to
    // welcome, or an invitation that vanished in a batch.
    if (room_area() != room_area_seen_) {
        room_area_seen_ = room_area();
        emit roomAreaChanged();
    }
}

// Rebuilds visible_ as indexes into rooms_ and gives the model copies of the rows. reset_rows is
// true where the query or filter changed and the rows have little in common with the old ones;
// false lets the model keep the rows it has.
void MainView::recompute_visible_rooms(bool reset_rows) {
    visible_ = main_view::visible_rooms(rooms_, RoomFilter{query_, tab_, folder_filter_});
    // The search panel shows the first matches until "more-rooms" asks for every one.
    const std::size_t shown = !query_.empty() && !rooms_expanded_
                                  ? std::min<std::size_t>(visible_.size(), kSearchRoomRows)
                                  : visible_.size();
    std::vector<content::RoomEntry> rows;
    rows.reserve(shown);
    for (std::size_t k = 0; k < shown; ++k) rows.push_back(rooms_[visible_[k]]);
    model_->set_rows(std::move(rows), reset_rows);
}

void MainView::refresh_folder_filter() {
    // Outside a folder tab the set is emptied, so that no rooms of a previously chosen folder
    // linger in the filter.
    folder_filter_ = tab_.kind == SidebarTab::Kind::Folder ? folder_rooms(chat_folders_->document(), tab_.folder_id)
                                                           : std::set<std::string>{};
    recompute_visible_rooms(true);
    refresh_list_values();
}

void MainView::on_folders_changed() {
    // The chosen folder may have been deleted, here or through a sync. The tab falls back to all
    // chats before the filter is rebuilt; otherwise the filter would be built for a folder that no
    // longer exists.
    if (tab_.kind == SidebarTab::Kind::Folder && !has_folder(chat_folders_->document(), tab_.folder_id)) {
        tab_ = SidebarTab::all();
        emit tabChanged();
    }
    refresh_folder_filter();
    // Both menus are announced unconditionally because they read the folder document live: a move
    // changes the left and right entries, and a membership change alters the ticks.
    emit folderMenuChanged();
    emit roomMenuChanged();
}

// Switches the room area to a room or an invitation. An id that is already selected or not in the
// list leaves everything as it is, so callers that act on the opened room have to check afterwards
// that it did open.
void MainView::open_room(const QString& room_id_text) {
    const std::string room_id = room_id_text.toStdString();
    if (selected_room_ == room_id) return;
    const auto* room = find_room(room_id);
    if (!room) return;
    selected_room_ = room_id;
    invite_open_ = room->is_invite;
    // The old view goes before the new one is made, and the invite screen is replaced or closed in
    // the same pass, so the two kinds of content do not stand side by side.
    drop_room_view();
    replace_invite_screen(room->is_invite ? room : nullptr);
    if (!room->is_invite) create_room_view(*room);
    // Signalled here without comparison: going from one room to another keeps the area at Room,
    // and refresh_list_values would see no difference to announce.
    room_area_seen_ = room_area();
    emit roomAreaChanged();
    refresh_list_values();
}

void MainView::create_room_view(const content::RoomEntry& room) {
    room::RoomViewOptions options;
    options.window_active = hooks_.window_active;
    options.clear_room_toasts = hooks_.clear_room_toasts;
    // The mark for a newly made direct chat is used up by whichever room opens next, even if it is
    // a different one; an empty mark compares unequal to any id.
    options.opens_direct = std::exchange(new_direct_room_, std::nullopt) == room.room_id;
    room_view_ = std::make_unique<room::RoomView>(runtime_, session_, room, prefs_, std::move(options));
    connect(room_view_.get(), &room::RoomView::viewEvent, this, &MainView::on_room_view_event);
    // A permalink to another room opens it here, at the linked event when there is one.
    connect(room_view_.get(), &room::RoomView::openRoomRequested, this, &MainView::open_room_link);
    emit roomViewChanged();
}

void MainView::open_room_link(const QString& address, const QString& event) {
    const auto open_known = [this, event](const QString& id) {
        open_room(id);
        // open_room may have refused, or shown an invitation, which has no room view. Comparing
        // the view's id makes sure the jump goes to the linked room and not to the one that was
        // open before.
        if (room_view_ && !event.isEmpty() && room_view_->room_id() == id) room_view_->jump_to_event(event);
    };
    // A room already in the list opens directly, without asking the server.
    if (find_room(address.toStdString())) {
        open_known(address);
        return;
    }
    // An alias names its room through the server's directory. A room the user is not in is only
    // offered: the new-chat dialog shows its address, and joining it is the user's choice there.
    short_tasks_.start([this, address, open_known]() -> ViewCoroutine {
        // Stays empty when the server answers with an error, and the link then goes to the
        // new-chat dialog like that of an unknown room. An exception instead ends the task with no
        // dialog.
        std::optional<std::string> id;
        try {
            auto job = [client = session_->client, a = address.toStdString()] {
                return backend::resolve_room_address(client, a);
            };
            auto task = runtime_.spawn(std::move(job));
            auto resolved = co_await std::move(task);
            if (resolved) id = std::move(*resolved);
            else log::get("kivo::ui::main_view")->warn("ссылка на комнату: {}", resolved.error().display());
        } catch (const std::exception&) {
            co_return;
        }
        // The list is searched again after the wait, as it may have changed meanwhile. The dialog
        // gets the address as it was given, not the resolved id.
        if (id && find_room(*id)) open_known(qs(*id));
        else open_new_chat_dialog(false, address);
    });
}

// A null room closes the screen. Closing when none is open does nothing; replacing one screen by
// another sends a single signal, after the new screen is in place.
void MainView::replace_invite_screen(const content::RoomEntry* room) {
    if (!room && !invite_screen_) return;
    invite_screen_.reset();
    if (room) {
        invite_screen_.reset(new dialogs::InviteScreen(runtime_, session_->client, *room));
        connect(invite_screen_.get(), &dialogs::InviteScreen::declined, this, &MainView::close_invite_screen);
    }
    emit inviteScreenChanged();
}

void MainView::drop_room_view() {
    if (!room_view_) return;
    // The Loader lets go of the view's QML at the signal; the controller goes after that.
    room_view_.release()->deleteLater();
    // release() has already emptied the pointer, so anyone who reads the view in answer to this
    // signal gets none, while the old object still exists until the event loop deletes it.
    emit roomViewChanged();
}

QString MainView::selected_room() const { return selected_room_ ? qs(*selected_room_) : QString(); }

void MainView::close_invite_screen() {
    // The screen may report a decline after the room list has already closed the invitation; the
    // flag makes the second call harmless.
    if (!invite_open_) return;
    invite_open_ = false;
    selected_room_.reset();
    replace_invite_screen(nullptr);
    // Taken after the three members are reset, because room_area derives its answer from them.
    room_area_seen_ = room_area();
    emit roomAreaChanged();
    refresh_list_values();
}

void MainView::select_tab(Tab tab) {
    if (tab == Tab::Folder) return;  // a folder tab is chosen by its id
    const SidebarTab next = tab == Tab::Unread ? SidebarTab::unread() : SidebarTab::all();
    // Choosing the current tab again must not rebuild the filter, which would reset the rows.
    if (next == tab_) return;
    tab_ = next;
    emit tabChanged();
    refresh_folder_filter();
}

void MainView::select_folder(const QString& folder_id) {
    const SidebarTab next = SidebarTab::folder(folder_id.toStdString());
    if (next == tab_) return;
    tab_ = next;
    emit tabChanged();
    refresh_folder_filter();
}

void MainView::set_search_text(const QString& text) {
    // The message search gets the text trimmed but in its typed case; the room filter lower-cases it.
    message_search_->set_query(text.trimmed());
    // New text folds the room matches back to the first few, even when the normalized query turns
    // out to be the same.
    rooms_expanded_ = false;
    std::string query = normalize_query(text.toStdString());
    // Texts that differ in letter case alone give the same query. The rows are recomputed without
    // a reset, since folding may have shortened them, but the query itself is not announced again.
    if (query == query_) {
        recompute_visible_rooms(false);
        emit listValuesChanged();
        return;
    }
    query_ = std::move(query);
    emit queryChanged();
    recompute_visible_rooms(true);
    refresh_list_values();
    emit listValuesChanged();
}

// Invitations are left out: the search is told of the rooms the user has joined, with the names
// under which they are listed.
void MainView::give_search_rooms() {
    std::vector<std::pair<std::string, std::string>> known;
    known.reserve(rooms_.size());
    for (const auto& r : rooms_)
        if (!r.is_invite) known.emplace_back(r.room_id, std::string(r.name.view()));
    message_search_->set_known_rooms(std::move(known));
}

void MainView::open_room_hit(const QString& room_id) {
    open_room(room_id);
    // Clears both sides: the signal is for the text field, and the call after it empties the query
    // and the message search held here.
    emit searchTextCleared();
    set_search_text(QString());
}

void MainView::expand_room_hits() {
    if (rooms_expanded_) return;
    rooms_expanded_ = true;
    // No reset, because the rows already shown remain the first ones and the rest follow them.
    recompute_visible_rooms(false);
    emit listValuesChanged();
}

void MainView::open_message_hit(const QString& room_id, const QString& event_id) {
    // The id comes from the index: it must still look like a room id.
    if (!room_id.startsWith(QLatin1Char('!')) || room_id.contains(QChar(0))) return;
    message_search_->select(event_id);
    open_room(room_id);
    // open_room ignores an unknown room and leaves the earlier one open, and an invitation has no
    // view; the jump is made only if the room of this hit is the one now shown.
    if (room_view_ && selected_room_ == room_id.toStdString()) room_view_->jump_to_event(event_id);
}

void MainView::more_message_hits() { message_search_->load_more(); }

// An unknown room gives just "found" as false, so the caller must test that key before reading the
// others. The avatar is empty both when there is no address and when the address is empty.
QVariantMap MainView::hit_room(const QString& room_id) const {
    const auto* room = find_room(room_id.toStdString());
    if (!room) return {{"found", false}};
    QString avatar;
    if (room->avatar_url && !room->avatar_url->view().empty()) {
        media::MediaRef ref;
        ref.source.uri = std::string(room->avatar_url->view());
        avatar = media_image_url(ref, MediaImageBucket::Avatar);
    }
    return {{"found", true}, {"name", qs(room->name.view())}, {"avatar", avatar}, {"direct", room->is_direct}};
}

void MainView::show_notice(QString text) {
    notice_ = std::move(text);
    emit noticeChanged();
    notice_task_.start([this]() -> ViewCoroutine {
        co_await QCoro::sleepFor(std::chrono::seconds(6));
        notice_.clear();
        emit noticeChanged();
    });
}

void MainView::open_first_visible() {
    if (!visible_.empty()) open_room(qs(rooms_[visible_.front()].room_id));
}

// Model rows are the leading part of visible_, so row k is the room at visible_[k] in both the
// full and the shortened list. The range check covers a click on a row that has since gone.
void MainView::open_row(int row) {
    if (row < 0 || static_cast<std::size_t>(row) >= visible_.size()) return;
    open_room(qs(rooms_[visible_[static_cast<std::size_t>(row)]].room_id));
}

void MainView::sidebar_drag(qreal pointer_x, qreal root_left) {
    // An empty result means that this pointer position changes nothing, which keeps small moves
    // from sending signals.
    const auto width = dragged_sidebar_width(static_cast<float>(pointer_x), static_cast<float>(root_left),
                                             sidebar_width_);
    if (!width) return;
    sidebar_width_ = *width;
    emit sidebarWidthChanged();
}

void MainView::sidebar_drop() {
    // Saved when the drag ends, not at each step of it, so the preferences are written once per
    // drag.
    if (prefs_) prefs_->set_sidebar_width(sidebar_width_);
}

void MainView::open_folder_menu(const QString& folder_id, qreal x, qreal y) {
    // Only the id and position are stored. The entries are worked out on each read, so they follow
    // the folder document while the menu is open.
    folder_menu_ = {folder_id.toStdString(), {x, y}};
    emit folderMenuChanged();
    emit_overlay_if_changed();
}

void MainView::close_folder_menu() {
    if (!folder_menu_) return;
    folder_menu_.reset();
    emit folderMenuChanged();
    emit_overlay_if_changed();
}

QVariantMap MainView::folder_menu() const {
    if (!folder_menu_) return {};
    const auto& folders = chat_folders_->document().folders;
    for (std::size_t k = 0; k < folders.size(); ++k) {
        if (folders[k].id != folder_menu_->first) continue;
        // The outer folders have nowhere to go: of three, the first can move only right, the
        // middle one both ways, the last only left. A single folder can do neither.
        return {{"id", qs(folders[k].id)},
                {"x", folder_menu_->second.first},
                {"y", folder_menu_->second.second},
                {"left", k > 0},
                {"right", k + 1 < folders.size()}};
    }
    return {};
}

void MainView::folder_menu_action(FolderAction action) {
    if (!folder_menu_) return;
    // Copied, since the menu that holds the id is reset before the move uses it.
    const std::string id = folder_menu_->first;
    const auto& folders = chat_folders_->document().folders;
    const auto it = std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.id == id; });
    if (it == folders.end()) return;
    if (action == FolderAction::Rename) {
        open_folder_dialog(chat_folders::FolderDialog::rename(*chat_folders_, id, this));
        return;
    }
    if (action == FolderAction::Delete) {
        open_folder_dialog(chat_folders::FolderDialog::remove(*chat_folders_, id, it->name, this));
        return;
    }
    const bool left = action == FolderAction::Left;
    // The menu is closed before the move, because the store's change signal leads back to
    // on_folders_changed, which announces the menu again and should find it closed.
    folder_menu_.reset();
    emit folderMenuChanged();
    emit_overlay_if_changed();
    chat_folders_->move_folder(id, left ? -1 : 1);
}

void MainView::open_room_menu(const QString& room_id, qreal x, qreal y) {
    const auto* room = find_room(room_id.toStdString());
    if (!room) return;
    // The entry is a copy, so updates from the room list neither change the menu under the pointer
    // nor leave it pointing at a room that was removed.
    room_menu_ = RoomMenu{*room, {static_cast<float>(x), static_cast<float>(y)}, false};
    folder_submenu_open_ = false;
    emit roomMenuChanged();
    emit_overlay_if_changed();
}

void MainView::close_room_menu() {
    if (!room_menu_ && !folder_submenu_open_) return;
    room_menu_.reset();
    folder_submenu_open_ = false;
    emit roomMenuChanged();
    emit_overlay_if_changed();
}

void MainView::emit_overlay_if_changed() {
    // overlay_open is derived from other members, so it is compared with the last announced value;
    // moving from one open menu to another then sends no signal.
    if (overlay_open() == overlay_seen_) return;
    overlay_seen_ = overlay_open();
    emit overlayChanged();
}

// Closes one layer per call, in the order dialog, folder menu, room menu. True means that the key
// was used up, which includes onboarding, where nothing closes; false lets the caller do something
// else with it.
bool MainView::close_topmost() {
    // The onboarding page of the security dialog takes no Escape.
    const QString top = dialog_slots_.top();
    if (top == QLatin1String("security") && security_->mode() == security_view::SecurityView::Mode::Onboarding)
        return true;
    if (!top.isEmpty()) {
        close_dialog(top);
        return true;
    }

    if (folder_menu_) {
        close_folder_menu();
        return true;
    }
    if (room_menu_) {
        close_room_menu();
        return true;
    }
    return false;
}

QString MainView::room_menu_room() const { return room_menu_ ? qs(room_menu_->entry.room_id) : QString(); }

QVariantMap MainView::room_menu() const {
    if (!room_menu_) return {};
    const auto& entry = room_menu_->entry;
    RoomMenuList list = RoomMenuList::MainList;
    // The folder submenu is tested first, then notifications, then the invitation; a joined room
    // with no submenu open gets the main list.
    if (folder_submenu_open_) list = RoomMenuList::FolderList;
    else if (room_menu_->notify_submenu_open) list = RoomMenuList::NotifyList;
    else if (entry.is_invite) list = RoomMenuList::InviteList;
    // Folders are read live; everything else comes from the snapshot.
    QVariantList folders;
    int holding = 0;
    for (const auto& f : chat_folders_->document().folders) {
        const bool ticked = f.room_ids.contains(entry.room_id);
        // Counts the folders that hold this room. In 2 of 5 folders the label is "2"; in none it
        // is empty.
        holding += ticked ? 1 : 0;
        folders.push_back(QVariantMap{{"name", qs(f.name)}, {"ticked", ticked}});
    }
    // The modes start at -1, so adding one gives an index into kNotifyShort: -1 becomes 0, the
    // default, and 2 becomes 3, switched off. room_menu_notify undoes the shift.
    const int mode = static_cast<int>(entry.notify_mode) + 1;
    return {{"roomId", qs(entry.room_id)},
            {"x", room_menu_->position.first},
            {"y", room_menu_->position.second},
            {"list", static_cast<int>(list)},
            {"pinned", entry.is_pinned},
            {"notifyIndex", mode},
            {"notifyLabel", QString::fromUtf8(kNotifyShort.at(static_cast<std::size_t>(mode)))},
            {"folderCount", holding == 0 ? QString() : QString::number(holding)},
            {"folders", folders}};
}

template <class Op>
void MainView::run_room_action(const char* title, Op operation) {
    // The operation runs on the runtime while the watcher awaits its result. Operations capture
    // the client and plain values, never the view, so one already under way finishes even if the
    // window closes.
    auto job = runtime_.spawn(std::move(operation));
    auto watcher = await_room_action(title, std::move(job), QPointer<MainView>(this));
    (void)watcher;  // detached: closing the view does not cancel it
}

void MainView::room_menu_action(RoomAction action) {
    if (!room_menu_) return;
    // A copy, because close_room_menu destroys the snapshot while its values are still in use.
    const content::RoomEntry entry = room_menu_->entry;
    const std::string id = entry.room_id;
    auto client = session_->client;
    // Opening a submenu changes the menu's content and returns early, so the menu itself stays
    // open. For an invitation these two actions match no branch below and do nothing.
    if (action == RoomAction::Folders && !entry.is_invite) {
        folder_submenu_open_ = true;
        emit roomMenuChanged();
        return;
    }
    if (action == RoomAction::Notify && !entry.is_invite) {
        room_menu_->notify_submenu_open = true;
        emit roomMenuChanged();
        return;
    }
    if (action == RoomAction::FolderNew) {
        folder_submenu_open_ = false;
        open_folder_dialog_with_room(id);
        return;
    }
    if (entry.is_invite) {
        if (action == RoomAction::Accept)
            run_room_action(kAcceptTitle, [client, id] { return backend::accept_invite(client, id); });
        else if (action == RoomAction::Decline)
            run_room_action(kDeclineTitle, [client, id] { return backend::leave_room(client, id); });
        else return;
    } else if (action == RoomAction::Pin) {
        // Pinning is a toggle based on the snapshot: a room shown as pinned gets false and is
        // unpinned, which matches the label the user clicked.
        run_room_action(kPinTitle, [client, id, favourite = !entry.is_pinned] {
            return backend::set_room_tag(client, id, favourite);
        });
    } else if (action == RoomAction::Read) {
        // The toasts go first, whatever becomes of the read marker.
        if (hooks_.clear_room_toasts) hooks_.clear_room_toasts(id);
        run_room_action(kMarkReadTitle, [client, id] { return backend::mark_room_read(client, id); });
    } else if (action == RoomAction::Link) {
        if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(qs(room_permalink(id)));
    } else if (action == RoomAction::Leave) {
        run_room_action(kLeaveTitle, [client, id] { return backend::leave_room(client, id); });
    } else {
        return;
    }
    close_room_menu();
}

void MainView::room_menu_notify(int index) {
    if (!room_menu_ || room_menu_->entry.is_invite || index < 0 || index > 3) return;
    const std::string id = room_menu_->entry.room_id;
    // Indexes 0 to 3 become modes -1 to 2; the check above keeps other numbers from being cast to
    // the enum.
    const auto mode = static_cast<content::RoomNotifyMode>(index - 1);
    run_room_action(kNotifyModeTitle, [client = session_->client, id, mode] {
        return backend::set_room_notification_mode(client, id, mode);
    });
    close_room_menu();
}

void MainView::room_menu_folder(int position) {
    if (!room_menu_ || room_menu_->entry.is_invite || position < 0) return;
    const auto k = static_cast<std::size_t>(position);
    // The position refers to the live folder list, which may have shrunk since the menu was drawn,
    // so it is checked again here.
    if (k >= chat_folders_->document().folders.size()) return;
    const std::string id = room_menu_->entry.room_id;
    const auto& folder = chat_folders_->document().folders[k];
    // The id is copied out of the document, because changing the membership may alter the very
    // folder the reference points to.
    const std::string folder_id = folder.id;
    // Toggles by the live document and not by the snapshot, so a second change made elsewhere is
    // taken into account.
    set_folder_membership(id, folder_id, !folder.room_ids.contains(id));
    close_room_menu();
}

void MainView::set_folder_membership(const std::string& room_id, const std::string& folder_id, bool included) {
    // Applied, filtered and shown through the store's `changed`; the store queues and uploads it.
    chat_folders_->set_membership(room_id, folder_id, included);
}

void MainView::retry_folder_sync() { chat_folders_->sync(); }

QString MainView::folder_sync_error() const {
    const auto& error = chat_folders_->sync_error();
    return error ? qs(*error) : QString();
}

void MainView::apply_account_info(std::optional<session::OwnProfile> profile, bool whats_new) {
    // No profile leaves the stored name and avatar untouched; the label then falls back to the
    // user id. accountChanged is sent in both cases.
    if (profile) {
        own_display_name_ = profile->display_name;
        own_avatar_url_ = profile->avatar_url;
    }
    if (whats_new) {
        open_settings();
        // The settings dialog has to be open before its controller can be found. The cast gives
        // null for a missing or different controller, and the news page is then skipped.
        if (auto* dialog = qobject_cast<settings::SettingsDialog*>(dialog_controller("settings")))
            dialog->show_whats_new();
    }
    emit accountChanged();
}

void MainView::set_sync_status(session::SyncStatus status) {
    // The service's state says why it failed; the status byte only that it did. A server that answers
    // with a full disk's words speaks of its own disk, not of this one.
    bool disk_full = false;
    if (status == session::SyncStatus::Error && session_->sync_service)
        if (const auto& error = session_->sync_service->state().get().error)
            disk_full = is_disk_full(*error) && !mx::http_of(*error);
    // Both values are compared: an error that follows an error may have a new cause, and the
    // banner must then change although the status did not.
    if (status == sync_status_ && disk_full == sync_disk_full_) return;
    sync_disk_full_ = disk_full;
    if (status != sync_status_) {
        sync_status_ = status;
        emit syncChanged();
    }
    refresh_banners();
}

void MainView::decide_toast(const backend::NotificationNotice& notice) {
    const bool active = hooks_.window_active && hooks_.window_active();
    log::get("kivo::ui::main_view")
        ->info("уведомление: решаем, показывать ли room={} active={} mention={}", notice.room_id, active,
               notice.mentions_me);
    // Without a preferences store the defaults of ToastPrefs decide.
    ToastPrefs prefs;
    if (prefs_) {
        const auto& p = prefs_->get();
        prefs = ToastPrefs{p.notifications, p.mentions_only_large, p.notification_preview, p.notification_sound};
    }
    auto toast = main_view::decide_toast(notice, prefs, active);
    // An empty result means that this message gets no toast; a missing hook has the same effect.
    if (!toast || !hooks_.show_toast) return;
    hooks_.show_toast(std::move(*toast), [clicks = toast_clicks_, room = notice.room_id] { clicks.send(room); });
}

void MainView::copy_own_address() {
    if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(qs(session_->user_id));
    copied_ = true;
    emit copiedChanged();
    // Every click has its own timer; the earliest one ends the feedback.
    short_tasks_.start([this]() -> ViewCoroutine {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1500));
        copied_ = false;
        emit copiedChanged();
    });
}

void MainView::banner_action(BannerAction action) {
    switch (action) {
        case BannerAction::UpdateNow:
            if (auto* updater = updater::Updater::instance()) updater->install();
            break;
        case BannerAction::VerifyNow: security_->open(); break;
        case BannerAction::VerifyDismiss:
            // The flag hides the banner for the life of this view, and the security view is told
            // as well. refresh_banners is called at once so that the click takes effect without
            // waiting for a signal.
            verify_dismissed_ = true;
            security_->dismiss_banner();
            refresh_banners();
            break;
        case BannerAction::None: break;
    }
}

QString MainView::user_id() const { return qs(session_->user_id); }

QString MainView::account_label() const { return own_display_name_ ? qs(*own_display_name_) : user_id(); }

QString MainView::own_avatar() const {
    if (!own_avatar_url_ || own_avatar_url_->empty()) return {};
    media::MediaRef ref;
    ref.source.uri = *own_avatar_url_;
    return media_image_url(ref, MediaImageBucket::Avatar);
}

QString MainView::greeting() const {
    return QStringLiteral("Добро пожаловать, ") + qs(greeting_name(own_display_name_, session_->user_id));
}

QString MainView::welcome_subtitle() const {
    return device_verified_
               ? QStringLiteral("Ваш аккаунт готов и устройство подтверждено. С чего начнём?")
               : QStringLiteral("Аккаунт готов. Подтвердите устройство, чтобы видеть историю зашифрованных чатов.");
}

QString MainView::empty_note() const {
    return tab_.kind == SidebarTab::Kind::Unread ? QStringLiteral("Всё прочитано")
                                                 : QStringLiteral("Ничего не найдено");
}

// An open room outranks an invitation, and both outrank the placeholders. One listed room is
// enough for the welcome page; an empty list shows it only once the list has settled, and until
// then counts as the first sync.
MainView::RoomArea MainView::room_area() const {
    if (room_view_) return RoomArea::Room;
    if (invite_open_) return RoomArea::Invite;
    if (!rooms_.empty() || list_settled()) return RoomArea::Welcome;
    return RoomArea::FirstSync;
}

bool MainView::show_preview() const { return prefs_ ? prefs_->get().show_preview : true; }

// Builds the whole list anew in the order sync, update, verify and signals only if it differs from
// the one shown. It can thus be called from any signal that might matter, without making QML
// redraw equal banners.
void MainView::refresh_banners() {
    QVariantList out;
    // Title and body are joined in the markup without a separator, which is why the non-empty
    // bodies written here begin with a space.
    auto add = [&](const char* id, const std::string& title, const std::string& body,
                   BannerAction action = BannerAction::None, QString action_name = {}, QString action_label = {},
                   bool dismiss = false) {
        out.push_back(QVariantMap{{"id", QString::fromLatin1(id)},
                                  {"title", qs(title)},
                                  {"body", qs(body)},
                                  // Escaped here: the server name comes from outside.
                                  {"html", QStringLiteral("<span style=\"font-weight:600\">%1</span>%2")
                                               .arg(qs(title).toHtmlEscaped(), qs(body).toHtmlEscaped())},
                                  {"action", static_cast<int>(action)},
                                  {"actionName", action_name},
                                  {"actionLabel", action_label},
                                  {"dismiss", dismiss}});
    };
    if (auto sync = sync_banner(sync_status_, session_->user_id, sync_disk_full_)) add("sync", sync->title, sync->body);
    const auto update = updater::Updater::state();
    using Kind = updater::UpdateState::Kind;
    switch (update.kind) {
        case Kind::Available:
            add("update", "Доступна версия " + update.version + ".", " После обновления приложение перезапустится.",
                BannerAction::UpdateNow, QStringLiteral("update-now"), QStringLiteral("Обновить"));
            break;
        case Kind::Downloading: add("update", "Обновляем…", " Приложение перезапустится само."); break;
        case Kind::UpToDate: add("update", "Установлена последняя версия.", ""); break;
        case Kind::Failed: add("update", "Обновление не установилось.", " " + update.error); break;
        case Kind::Idle: break;
    }
    // While the security dialog is open the verify banner would ask for what the user is already
    // doing, so it is held back; follow_security refreshes the banners when the dialog's state
    // changes.
    const bool security_shown = dialog_slots_.holds(QStringLiteral("security"));
    if (!device_verified_ && !verify_dismissed_ && !security_shown && security_ && security_->verification_state() == 2)
        add("verify", "Это устройство не подтверждено.", " Старые зашифрованные сообщения недоступны.",
            BannerAction::VerifyNow, QStringLiteral("verify-now"), QStringLiteral("Подтвердить"), true);
    if (out == banners_) return;
    banners_ = std::move(out);
    emit bannersChanged();
}

void MainView::sign_out() { sign_out_with({}); }

void MainView::sign_out_with(QString notice) {
    // The user and the server can both end the session. The first call wins, and a later one is
    // dropped together with its notice.
    if (signing_out_) return;
    signing_out_ = true;
    emit signingOutChanged();
    sign_out_task_.start([this, notice = std::move(notice)]() -> ViewCoroutine {
        QString out = notice;
        try {
            // The job holds its own reference to the session, so the session outlives the view if
            // that is destroyed during the logout.
            auto job = [session = session_] { return session::logout(session); };
            auto task = runtime_.spawn(std::move(job));
            auto result = co_await std::move(task);
            QString text;
            if (!result) text = QStringLiteral("Выход не завершён: ") + qs(result.error().display());
            else if (result->server_error)
                text = QStringLiteral("Сервер не подтвердил выход: ") + qs(result->server_error->display()) +
                       QStringLiteral(". Удалите этот сеанс в списке устройств на другом устройстве.");
            // The reason for the sign-out and a problem during it are both kept: "A" and "B"
            // become "A; B", and one alone stands without the separator.
            if (!text.isEmpty()) out = out.isEmpty() ? text : out + QStringLiteral("; ") + text;
        } catch (const std::exception&) {
            // The run time is going away with the program.
        }
        // The notice is stored before the signal so that the receiver can read it. signedOut is
        // sent after a failed logout too, and comes last, so no member is touched once the
        // receiver has begun to replace the view.
        sign_out_notice_ = out;
        signing_out_ = false;
        emit signedOut();
    });
}

}  // namespace kivo::ui::main_view
