/*
 * Drives a card for one fixed target, running its backend calls as jobs on the runtime and
 * resuming in coroutines to publish the outcome. Moderation takes two steps: kick() or ban()
 * stores a pending action, from which the prompt and button label are derived, and
 * run_moderation() sends it. Opening a chat and moderating share busy_, so neither starts while
 * the other runs. Success is reported by a signal to the host, failure through the error text.
 */
#include "ui/dialogs/profile/profile_card.h"

#include <exception>
#include <utility>

#include <QClipboard>
#include <QGuiApplication>

#include "backend/people.h"
#include "core/unicode.h"
#include "core/view_task.h"
#include "media/media_ref.h"
#include "ui/components/media_image_provider.h"
#include "ui/components/qt_text.h"

namespace kivo::ui::dialogs {

std::optional<std::string> role_badge(const ProfileTarget& target) {
    // Rank means nothing to show in a direct chat, and for a user outside the loaded member list
    // it is not used at all. A listed user of rank 3, the default, gets no badge either.
    if (!target.room || target.room->direct || !target.room->listed) return std::nullopt;
    switch (target.room->rank) {
        case 0: return "Создатель";
        case 1: return "Админ";
        case 2: return "Модератор";
        default: return std::nullopt;
    }
}

ProfileCard::ProfileCard(Runtime runtime, std::shared_ptr<mx::Client> client, ProfileTarget target, QObject* parent)
    : QObject(parent), runtime_(std::move(runtime)), client_(std::move(client)), target_(std::move(target)) {}

QString ProfileCard::name() const { return qs(target_.name); }
QString ProfileCard::user_id() const { return qs(target_.user_id); }

QString ProfileCard::avatar_source() const {
    // An empty URL counts as no avatar, so no image request is built from it.
    if (!target_.avatar_url || target_.avatar_url->empty()) return {};
    media::MediaRef ref;
    ref.source.uri = *target_.avatar_url;
    return media_image_url(ref, MediaImageBucket::Avatar);
}

QString ProfileCard::badge() const {
    const auto b = role_badge(target_);
    return b ? qs(*b) : QString();
}

QString ProfileCard::prompt() const {
    switch (pending_) {
        case Action::Kick: return qs("Выгнать " + target_.name + " из комнаты?");
        case Action::Ban: return qs("Заблокировать " + target_.name + "? Повторно войти не получится.");
        case Action::None: break;
    }
    return {};
}

QString ProfileCard::run_label() const {
    return pending_ == Action::Ban ? QStringLiteral("Заблокировать") : QStringLiteral("Выгнать");
}

void ProfileCard::set_reason(const QString& reason) {
    if (reason == reason_) return;
    reason_ = reason;
    emit reasonChanged();
}

void ProfileCard::write() {
    if (busy_) return;
    busy_ = true;
    error_.clear();
    emit changed();
    view_task(this, [this, client = client_, id = target_.user_id]() -> ViewCoroutine {
        // Starts as a failure only to have a value; the awaited result or the exception's text
        // replaces it.
        Result<std::string> result = fail("");
        try {
            // The job holds its own copies of the client and id, so it never reaches into the card
            // while running.
            auto job = [client, id] { return backend::open_direct_chat(client, id); };
            auto task = runtime_.spawn(std::move(job));
            result = co_await std::move(task);
        } catch (const std::exception& e) {
            result = fail(e.what());
        }
        busy_ = false;
        if (!result) error_ = qs(result.error().display());
        emit changed();
        // Emitted last, after the card's state is settled, because the receiver closes the card.
        if (result) emit openRoom(qs(*result));
    });
}

void ProfileCard::choose(Action action) {
    // Cancelling passes through here too, as a choice of None. Repeating the current choice emits
    // nothing.
    if (!may_moderate() || pending_ == action) return;
    pending_ = action;
    emit changed();
}

void ProfileCard::kick() { choose(Action::Kick); }
void ProfileCard::ban() { choose(Action::Ban); }
void ProfileCard::cancel_moderation() { choose(Action::None); }

void ProfileCard::run_moderation() {
    if (!target_.room || !target_.room->handle || !may_moderate() || pending_ == Action::None || busy_) return;
    std::optional<std::string> reason;
    // A reason of only white space is sent as no reason at all, while "  spam " is sent as "spam".
    if (auto trimmed = unicode::trim_white_space(reason_.toStdString()); !trimmed.empty()) reason = std::move(trimmed);
    busy_ = true;
    emit changed();
    // Fixed before the coroutine starts, since choose() can still change pending_ while the
    // request runs.
    const bool ban = pending_ == Action::Ban;
    view_task(this, [this, room = target_.room->handle, id = target_.user_id, reason, ban]() -> ViewCoroutine {
        Result<void> result;
        try {
            auto job = [room, id, reason, ban] { return backend::member_action(room, id, reason, ban); };
            auto task = runtime_.spawn(std::move(job));
            result = co_await std::move(task);
        } catch (const std::exception& e) {
            result = fail(e.what());
        }
        busy_ = false;
        // A failure keeps the confirmation and the typed reason for another try.
        if (!result) error_ = qs(result.error().display());
        emit changed();
        if (result) emit closed();
    });
}

void ProfileCard::copy_id() {
    if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(qs(target_.user_id));
    // Nothing resets this flag, so it stays set for the rest of the card's life.
    copied_ = true;
    emit changed();
}

void ProfileCard::close() { emit closed(); }

}  // namespace kivo::ui::dialogs
