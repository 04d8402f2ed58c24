// The main view's dialogs: what each one is made with, and the slots they fill.
#include "ui/main/main_view.h"

#include "ui/access/access_view.h"
#include "ui/components/qt_text.h"
#include "ui/dialogs/eventdetails/event_modal.h"
#include "ui/dialogs/invite/invite_view.h"
#include "ui/dialogs/newchat/new_chat_view.h"
#include "ui/dialogs/people/people.h"
#include "ui/dialogs/poll/poll_composer.h"
#include "ui/dialogs/profile/profile_card.h"
#include "ui/packs/packs_view.h"
#include "ui/roomsettings/room_edit_view.h"
#include "ui/settings/account/account_settings.h"
#include "ui/settings/settings_dialog.h"

namespace kivo::ui::main_view {

// Builds the dialog for one request of the open room and hands it to open_dialog under a slot
// name. A request that lacks what its dialog needs, such as a live timeline or the event's
// details, ends at its break and opens nothing.
void MainView::on_room_view_event(const room::RoomViewEvent& event) {
    // Each request of the open room goes to its own slot.
    using Kind = room::RoomViewEvent::Kind;
    // Null both without a room view and when the view has no live timeline, so a non-null value
    // also proves that room_view_ is set.
    const auto timeline = room_view_ ? room_view_->live_timeline() : nullptr;
    switch (event.kind) {
        case Kind::OpenProfile: {
            // A person without a display name is shown by user id, so the card's name is empty
            // only if the id is.
            dialogs::ProfileTarget target{event.user_id,
                                          event.display_name.empty() ? event.user_id : event.display_name,
                                          event.avatar_url, std::nullopt};
            // Without a timeline the card still opens, with no room part. A missing rank is passed
            // as false with 3 in its place, so the flag has to be read before the number.
            if (timeline)
                target.room = dialogs::ProfileRoom{timeline->room(), event.rank.has_value(), event.rank.value_or(3),
                                                   room_view_->is_direct(), event.can_moderate};
            open_profile_card(new dialogs::ProfileCard(runtime_, session_->client, std::move(target)));
            break;
        }
        case Kind::OpenInvite: {
            if (!room_view_) break;
            invite::InviteRequest request{
                room_view_->room_name().toStdString(), room_view_->room_id().toStdString(), {}};
            // The ids are gathered before the request is moved into the dialog. They are a copy of
            // the member list as it stands at this moment.
            for (const auto& m : room_view_->members()) request.member_ids.insert(m.user_id);
            auto* dialog = new invite::InviteView(runtime_, session_, std::move(request),
                                                  people::collect_contacts(rooms_));
            open_dialog("invite",
                        {QStringLiteral("Пригласить"), {}, dialog, QUrl("qrc:/Kivo/Ui/Invite/InviteDialog.qml")});
            break;
        }
        case Kind::OpenRoomSettings: {
            // The open room's own handle: a lookup by id would have to run on the client thread.
            if (!timeline) break;
            auto* dialog = new roomsettings::RoomEditView(roomsettings::room_edit_ops(runtime_, timeline->room()),
                                                          room_view_->room(), room_view_->avatar_source());
            open_dialog("room-edit", {QStringLiteral("Изменить комнату"),
                                      {},
                                      dialog,
                                      QUrl(QStringLiteral("qrc:/Kivo/Ui/RoomSettings/RoomEditDialog.qml"))});
            break;
        }
        case Kind::OpenEventDetails: {
            // The details are dereferenced just below, so an event that carries none must stop
            // here.
            if (!event.details) break;
            auto* modal = new dialogs::EventModal(*event.details);
            // A reader opens as any member of the open room does.
            connect(modal, &dialogs::EventModal::showProfile, this,
                    [this](const QString& id, const QString& name, const QString& avatar) {
                        close_dialog("event");
                        // This runs long after the dialog was made, when the room view may be
                        // gone, so the member is tested again instead of relying on the state at
                        // opening.
                        if (room_view_) room_view_->emit_details_event(id, name, avatar);
                    });
            open_dialog(
                "event",
                {QStringLiteral("Сообщение"), {}, modal, QUrl("qrc:/Kivo/Ui/Dialogs/EventDetails/EventModal.qml")});
            break;
        }
        case Kind::OpenPollComposer:
            if (!timeline) break;
            open_dialog("poll", {QStringLiteral("Новое голосование"),
                                 {},
                                 new dialogs::PollComposer(runtime_, timeline),
                                 QUrl("qrc:/Kivo/Ui/Dialogs/Poll/PollComposer.qml")});
            break;
        case Kind::OpenPacks: {
            if (!room_view_ || !room_view_->live_timeline()) break;
            auto* dialog = new packs::PacksView(packs::room_pack_ops(runtime_, room_view_->live_timeline()),
                                                room_view_->room_name());
            // Connected before load() runs, so a close request raised while loading is not lost.
            connect(dialog, &packs::PacksView::closeRequested, this, [this] { close_dialog(QStringLiteral("packs")); });
            dialog->load();
            open_dialog("packs", {QStringLiteral("Стикеры и эмодзи"),
                                  {},
                                  dialog,
                                  QUrl(QStringLiteral("qrc:/Kivo/Ui/RoomSettings/PacksSlot.qml"))});
            break;
        }
        case Kind::OpenAccess: {
            // The raw pointer serves as the receiver of the connection below, so Qt drops that
            // connection when this room view is destroyed, even if the dialog is still open.
            auto* asker = room_view_.get();
            if (!asker || !asker->live_timeline()) break;
            access::AccessRoom about{asker->room_name().toStdString(), {}, asker->is_encrypted()};
            for (const auto& m : asker->members()) about.members.push_back({m.user_id, m.name, m.avatar_url});
            // Tab 1 opens the permissions; every other value, 0 or 2 alike, falls back to the
            // roles.
            const auto tab = event.access_tab == 1 ? access::AccessView::Tab::Permissions
                                                   : access::AccessView::Tab::Roles;
            auto* dialog = new access::AccessView(runtime_, asker->live_timeline()->room(), tab, std::move(about));
            // The room view that asked shows the saved rights; the connection goes with it.
            connect(dialog, &access::AccessView::saved, asker, &room::RoomView::load_permissions);
            open_dialog("access", {QStringLiteral("Роли и права"),
                                   {},
                                   dialog,
                                   QUrl(QStringLiteral("qrc:/Kivo/Ui/Access/AccessDialog.qml"))});
            break;
        }
    }
}

// The empty query leaves the dialog's search untouched, as open_new_chat_dialog passes on only a
// query with text.
void MainView::open_new_chat(bool room_tab) { open_new_chat_dialog(room_tab, {}); }

// The card's "Написать" opens the direct chat it made, or waits for the room to arrive by sync.
void MainView::open_profile_card(dialogs::ProfileCard* card) {
    // The id is kept in new_direct_room_ on both paths and before open_room runs. A room that
    // find_room knows opens at once; otherwise its id waits in pending_room_, replacing an id that
    // waited there before.
    connect(card, &dialogs::ProfileCard::openRoom, this, [this](const QString& id) {
        close_dialog("profile");
        new_direct_room_ = id.toStdString();
        if (find_room(id.toStdString())) open_room(id);
        else pending_room_ = id.toStdString();
    });
    open_dialog("profile", {card->name(), {}, card, QUrl("qrc:/Kivo/Ui/Dialogs/Profile/ProfileCard.qml")});
}

// The tab and the query are set before open_dialog, so the dialog is already in its starting state
// when its QML is shown. The same room_tab flag picks both the tab and the title, which keeps the
// two in step.
void MainView::open_new_chat_dialog(bool room_tab, const QString& query) {
    auto* dialog = new new_chat::NewChatView(runtime_, session_, people::collect_contacts(rooms_));
    if (room_tab) dialog->set_tab(new_chat::NewChatView::Tab::Room);
    if (!query.isEmpty()) dialog->set_query(query);
    // Every answer of the dialog drops it first; a room not listed yet opens when it arrives.
    connect(dialog, &new_chat::NewChatView::openRoom, this, [this](const QString& room_id) {
        close_dialog(QStringLiteral("new-chat"));
        if (find_room(room_id.toStdString())) open_room(room_id);
        else pending_room_ = room_id.toStdString();
    });
    connect(dialog, &new_chat::NewChatView::showProfile, this, [this](const QString& user_id, const QString& name) {
        // The search closes before the card opens, so the two slots are not open together. An
        // empty name falls back to the user id, and both nullopt values leave the card without an
        // avatar and without a room.
        close_dialog(QStringLiteral("new-chat"));
        // A person found outside any room: the card without room actions.
        open_profile_card(new dialogs::ProfileCard(
            runtime_, session_->client,
            dialogs::ProfileTarget{user_id.toStdString(), (name.isEmpty() ? user_id : name).toStdString(), std::nullopt,
                                   std::nullopt}));
    });
    open_dialog("new-chat", {room_tab ? QStringLiteral("Новая комната") : QStringLiteral("Новый чат"),
                             {},
                             dialog,
                             QUrl("qrc:/Kivo/Ui/NewChat/NewChatDialog.qml")});
}

void MainView::open_folder_dialog_create() {
    // With nullopt the dialog starts from no room; open_folder_dialog_with_room takes the same
    // path with a room id.
    open_folder_dialog(chat_folders::FolderDialog::create(*chat_folders_, std::nullopt, this));
}

// Wires two sources of account actions to the same handlers: the settings dialog's own events and
// the account controller behind its profile and security pages. A change to sign-out, verification
// or key entry has to be made in both places.
void MainView::open_settings() {
    using settings::SettingsDialog;
    // An unknown own name goes in as an empty string, while the account controller below gets the
    // optional itself.
    SettingsDialog::Options options{own_display_name_ ? qs(*own_display_name_) : QString(), own_avatar(),
                                    device_verified_};
    auto* dialog = new SettingsDialog(runtime_, session_, prefs_, std::move(options));
    // The open room takes the new preferences first, then prefsChanged tells the other listeners.
    connect(dialog, &SettingsDialog::prefsChanged, this, [this] {
        if (room_view_) room_view_->apply_prefs();
        emit prefsChanged();
    });
    connect(dialog, &SettingsDialog::settingsEvent, this, [this](SettingsDialog::Event kind, const QString& payload) {
        switch (kind) {
            case SettingsDialog::Event::SignOut:
                // The settings slot is closed before the next step in each leaving case, so
                // neither signing out nor the security flow runs beneath an open settings dialog.
                close_dialog("settings");
                sign_out();
                break;
            case SettingsDialog::Event::DisplayNameChanged:
                own_display_name_ = payload.toStdString();
                emit accountChanged();
                break;
            case SettingsDialog::Event::AvatarChanged:
                // An empty payload means the avatar was removed, and it is stored as nullopt so
                // that "no avatar" has one form here.
                own_avatar_url_ = payload.isEmpty() ? std::nullopt : std::optional(payload.toStdString());
                emit accountChanged();
                break;
            case SettingsDialog::Event::Verify:
                close_dialog("settings");
                security_->open();
                break;
            case SettingsDialog::Event::RecoveryKey:
                close_dialog("settings");
                security_->open_key_entry();
                break;
        }
    });
    // The profile and security sections: their saves finish on this view, so a name or an avatar
    // the server took after the dialog closed still reaches the sidebar.
    auto hooks = account_settings::desktop_hooks(this);
    // Both hooks must be set before the struct is moved into the controller. They capture this
    // view, not the dialog, and so don't depend on the dialog being open.
    hooks.name_saved = [this](std::string name) {
        own_display_name_ = std::move(name);
        emit accountChanged();
    };
    hooks.avatar_saved = [this](std::optional<std::string> url) {
        own_avatar_url_ = std::move(url);
        emit accountChanged();
    };
    auto* account = new account_settings::AccountSettings(runtime_, session_, std::move(hooks), own_display_name_,
                                                          own_avatar_url_, device_verified_, dialog);
    connect(account, &account_settings::AccountSettings::signOut, this, [this] {
        close_dialog("settings");
        sign_out();
    });
    connect(account, &account_settings::AccountSettings::verifyRequested, this, [this] {
        close_dialog("settings");
        security_->open();
    });
    connect(account, &account_settings::AccountSettings::recoveryKeyRequested, this, [this] {
        close_dialog("settings");
        security_->open_key_entry();
    });
    // One controller backs the profile page, its footer and the security page, so they share the
    // same account state. The pages are attached before the slot opens.
    dialog->set_account_page(account, QUrl(QStringLiteral("qrc:/Kivo/Ui/Settings/Account/ProfileSection.qml")),
                             QUrl(QStringLiteral("qrc:/Kivo/Ui/Settings/Account/AccountFooter.qml")));
    dialog->set_security_page(account, QUrl(QStringLiteral("qrc:/Kivo/Ui/Settings/Account/SecuritySection.qml")));
    open_dialog(
        "settings",
        {QStringLiteral("Настройки"), {}, dialog, QUrl(QStringLiteral("qrc:/Kivo/Ui/Settings/SettingsDialog.qml"))});
}

void MainView::open_folder_dialog_with_room(const std::string& room_id) {
    open_folder_dialog(chat_folders::FolderDialog::create(*chat_folders_, room_id, this));
}

// Keeps at most one folder dialog: the earlier one is dropped before the new pointer is stored,
// since drop_folder_dialog acts on whatever folder_dialog_ holds.
void MainView::open_folder_dialog(chat_folders::FolderDialog* dialog) {
    drop_folder_dialog();
    folder_dialog_ = dialog;
    connect(dialog, &chat_folders::FolderDialog::finished, this, [this, dialog](const QString& folder_id) {
        // A replaced dialog lives on until its deferred deletion and could still finish; without
        // this test it would close its successor's slot.
        if (dialog != folder_dialog_) return;
        // An empty id selects no folder, so the current selection stays and the dialog just
        // closes.
        if (!folder_id.isEmpty()) select_folder(folder_id);
        close_dialog(QStringLiteral("folder"));
    });
    // The slot gets a title only. The controller stays in folder_dialog_, and close_dialog
    // releases it separately.
    open_dialog("folder", {dialog->title(), {}});
    // After the slot's layers: the dialog made last takes the keyboard.
    emit folderDialogChanged();
}

// The member is cleared before the signal, so QML that reads it again finds null. deleteLater
// waits for the event loop, so the object outlives the signal. A second call returns at once.
void MainView::drop_folder_dialog() {
    if (!folder_dialog_) return;
    // The dialog's QML lets go of it at the signal; the controller goes after that.
    std::exchange(folder_dialog_, nullptr)->deleteLater();
    emit folderDialogChanged();
}

// Common path for every slot opened here. The slot is filled before any signal goes out, so
// listeners to dialogsChanged find the new content. An open folder menu or room menu gives way to
// the dialog.
void MainView::open_dialog(const QString& slot, DialogContent content) {
    dialog_slots_.open(slot, std::move(content));
    if (folder_menu_) {
        // Reset ahead of the signal, so a listener that looks at the menu already finds it gone.
        folder_menu_.reset();
        emit folderMenuChanged();
    }
    close_room_menu();
    emit dialogsChanged();
    emit_overlay_if_changed();
    refresh_banners();
}

// Closing a slot that isn't open does nothing, so repeated or nested closes are harmless: the slot
// is already marked closed before the code below can lead back here.
void MainView::close_dialog(const QString& slot) {
    // The controller goes after QML let go of its layer.
    if (!dialog_slots_.close(slot)) return;
    // Closed from here (Escape over the window): the dialog cancels what runs.
    if (slot == QLatin1String("security") && security_ &&
        security_->mode() != security_view::SecurityView::Mode::Closed)
        security_->cancel_flow();
    emit dialogsChanged();
    // Comes after dialogsChanged, so the folder layer leaves the screen before its controller is
    // dropped.
    if (slot == QStringLiteral("folder")) drop_folder_dialog();
    emit_overlay_if_changed();
    refresh_banners();
}

}  // namespace kivo::ui::main_view
