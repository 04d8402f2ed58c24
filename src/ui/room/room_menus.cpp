/*
 * Keeps the state of the room's popovers and turns their clicks and keys into calls on the room
 * view and its composer. Opening one menu overwrites the state of the other, and one changed
 * signal tells the screen to read it all again. Message rows go through activate and keys through
 * handle_key, and both meet in run for reply, edit, copy and delete. close_menu wipes the message,
 * the row id and the entries, so an action that still needs them copies them before closing.
 * Deletion takes two steps: run sets the confirming flag, then confirm_delete does the work.
 */
#include "ui/room/room_menus.h"

#include "packs/emoji.h"
#include "ui/room/room_view.h"

namespace kivo::ui::room {

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The menu rows of the notification modes, top to bottom.
constexpr content::RoomNotifyMode kModes[] = {content::RoomNotifyMode::Default, content::RoomNotifyMode::AllMessages,
                                              content::RoomNotifyMode::MentionsOnly, content::RoomNotifyMode::Muted};

}  // namespace

RoomMenus::RoomMenus(RoomView* view) : QObject(view), view_(view) {}

void RoomMenus::open_message_menu(const QString& item_id, qreal x, qreal y) {
    // A row that is gone or has no menu leaves the present state as it was, even when another
    // popover is open.
    const auto* message = view_->message_of(item_id);
    if (!message || !opens_message_menu(*message)) return;
    message_ = *message;
    row_id_ = item_id;
    x_ = x;
    y_ = y;
    open_ = Open::Message;
    confirming_delete_ = false;
    // Read once at opening: a pin that changes while the menu is open does not change its entry. A
    // message without an event id counts as not pinned.
    const bool pinned = message_->event_id && view_->pins()->is_pinned(message_->event_id->str());
    entries_ = message_menu_entries(*message_, {view_->can_pin(), view_->can_moderate(), pinned});
    quick_.clear();
    for (const auto& e : kivo::emoji::quick_reactions(view_->recent_emoji())) quick_.push_back(qs(e));
    emit changed();
}

void RoomMenus::toggle_notify_menu(qreal x, qreal y) {
    if (open_ == Open::NotificationMode) {
        close_menu();
        return;
    }
    // Drops what an open message menu left behind, so that its show flags and its confirmation do
    // not linger under the notification menu.
    message_.reset();
    row_id_.clear();
    entries_ = {};
    confirming_delete_ = false;
    x_ = x;
    y_ = y;
    open_ = Open::NotificationMode;
    emit changed();
}

void RoomMenus::close_menu() {
    // Without this return, closing an already closed menu would still pull the keyboard focus to
    // the composer.
    if (open_ == Open::None) return;
    open_ = Open::None;
    message_.reset();
    row_id_.clear();
    entries_ = {};
    confirming_delete_ = false;
    emit changed();
    emit view_->composer()->focusRequested();
}

// The keys of the reactions the own user has on the message, as they stood when the menu opened;
// empty when no message menu is open.
QStringList RoomMenus::own_keys() const {
    QStringList out;
    if (message_)
        for (const auto& r : message_->reactions)
            if (r.own) out.push_back(qs(r.key.view()));
    return out;
}

int RoomMenus::notify_mode() const {
    const auto mode = view_->room().notify_mode;
    for (int i = 0; i < 4; ++i)
        if (kModes[i] == mode) return i;
    // A mode that is not in the table shows as the first row, Default.
    return 0;
}

void RoomMenus::run(MenuKeyAction action) {
    if (!message_) return;
    const auto message = *message_;  // closing drops the menu's copy
    switch (action) {
        case MenuKeyAction::None: return;
        case MenuKeyAction::Reply:
            // A message without an event id cannot be replied to, so the menu just closes.
            if (message.event_id) view_->composer()->start_reply(message);
            break;
        case MenuKeyAction::Copy: view_->copy_message_text(message); break;
        case MenuKeyAction::Edit: view_->composer()->start_edit(message); break;
        case MenuKeyAction::Delete:
            // A deletion is asked once more in the menu itself.
            confirming_delete_ = true;
            emit changed();
            // Returns past close_menu on purpose: closing would clear both the confirming flag and
            // the message it is about.
            return;
        case MenuKeyAction::Close: break;
    }
    close_menu();
}

void RoomMenus::activate(const QString& entry) {
    if (open_ != Open::Message || !message_) return;
    // The entry's flag is checked along with its id, so an id sent for a row the menu does not
    // offer does nothing.
    if (entry == QLatin1String("m-reply") && entries_.reply) run(MenuKeyAction::Reply);
    else if (entry == QLatin1String("m-edit") && entries_.edit) run(MenuKeyAction::Edit);
    else if (entry == QLatin1String("m-copy") && entries_.copy) run(MenuKeyAction::Copy);
    else if (entry == QLatin1String("m-delete") && entries_.remove) run(MenuKeyAction::Delete);
    else if (entry == QLatin1String("m-pin") && entries_.pin) {
        // The id and the direction are taken before close_menu, which resets message_ and
        // entries_. Read afterwards, the pinned flag would no longer tell pin from unpin.
        const auto event_id = qs(message_->event_id->view());
        const bool pin = !entries_.pinned;
        close_menu();
        view_->set_pinned(event_id, pin);
    } else if ((entry == QLatin1String("m-readers") && entries_.readers) ||
               (entry == QLatin1String("m-source") && entries_.source)) {
        const auto row = row_id_;
        close_menu();
        view_->show_event_source(entry, row);
    }
}

void RoomMenus::confirm_delete() {
    if (open_ != Open::Message || !confirming_delete_ || !message_) return;
    const auto row = row_id_;
    close_menu();
    view_->delete_message(row);
}

void RoomMenus::react(int quick_index) {
    // quick_ keeps its keys after the menu closes, so the check of open_ is what stops a late
    // click. With six keys, indexes 0 to 5 pass.
    if (open_ != Open::Message || !entries_.quick_reactions || quick_index < 0 || quick_index >= quick_.size()) return;
    const auto key = quick_[quick_index];
    const auto row = row_id_;
    close_menu();
    view_->toggle_reaction(row, key);
}

void RoomMenus::more_reactions() {
    if (open_ != Open::Message || !entries_.quick_reactions) return;
    const auto row = row_id_;
    close_menu();
    view_->open_emoji_picker(row);
}

bool RoomMenus::handle_key(int key, int modifiers) {
    if (open_ != Open::Message || !message_) return false;
    const bool control = (modifiers & Qt::ControlModifier) != 0;
    // Enter means delete only while the confirmation shows; otherwise it falls to the default case
    // below and is reported as not handled.
    if (confirming_delete_ && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
        confirm_delete();
        return true;
    }
    const char* name = nullptr;
    switch (key) {
        case Qt::Key_R: name = "r"; break;
        case Qt::Key_C: name = "c"; break;
        case Qt::Key_Up: name = "up"; break;
        case Qt::Key_Delete: name = "delete"; break;
        case Qt::Key_Escape: name = "escape"; break;
        default: return false;
    }
    const auto action = message_menu_key(name, control, *message_, view_->can_moderate());
    // Returning false leaves the key to the caller, for instance when this message does not allow
    // the action.
    if (action == MenuKeyAction::None) return false;
    run(action);
    return true;
}

void RoomMenus::choose_notify_mode(int index) {
    // The index is a row of kModes, the same numbering notify_mode reports: 2 sets MentionsOnly.
    // Four is the length of that table.
    if (index < 0 || index >= 4) return;
    close_menu();
    view_->set_notification_mode(kModes[index]);
}

}  // namespace kivo::ui::room
