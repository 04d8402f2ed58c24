/*
 * Shows a room invitation and carries out the user's answer to it. The text getters derive from
 * room_ and inviter_ on every read, so a state change only has to be followed by changed() for QML
 * to pick up new wording. The constructor starts with no inviter and fetches one in the
 * background. Accept and decline share busy_ and error_: each sets busy, runs a backend job
 * through runtime_, then clears busy and reports a failure.
 */
#include "ui/dialogs/invitation/invite_screen.h"

#include <exception>
#include <utility>

#include "backend/joining.h"
#include "backend/leaving.h"
#include "core/outside_text.h"
#include "core/view_task.h"
#include "media/media_ref.h"
#include "shell/labels.h"
#include "ui/components/media_image_provider.h"
#include "ui/components/qt_text.h"

namespace kivo::ui::dialogs {

// Direct chats name the other side by user id, taken from the inviter or, until that is known,
// from the room's dm_user_id. Other rooms name the inviter by display name and show the topic, or
// a stock sentence if it is missing or empty.
InviteTexts invite_texts(const content::RoomEntry& room, const std::optional<backend::RoomMemberEntry>& inviter) {
    InviteTexts out;
    out.title = room.name.str();
    if (room.is_direct) {
        std::string who = inviter ? inviter->user_id : room.dm_user_id ? room.dm_user_id->str() : std::string();
        out.header = "Приглашение в личный чат";
        out.body = who + " хочет начать с вами переписку. Сообщения увидите после принятия.";
        if (!who.empty()) out.chips.push_back(who);
    } else {
        // A display name is anyone's to choose; the id beside it says who really invites.
        std::string name = "Участник";
        if (inviter) {
            name = unicode::isolate_outside_text(inviter->name);
            // The raw names are compared, so someone whose name equals their id is not shown
            // twice: "Anna" gives "Anna (@anna:example.org)", while "@anna:example.org" stays as
            // it is.
            if (inviter->name != inviter->user_id) name += " (" + inviter->user_id + ")";
        }
        out.header = name + " приглашает вас в комнату";
        out.body = room.topic && !room.topic->view().empty()
                       ? room.topic->str()
                       : "Сообщения появятся после того, как вы примете приглашение.";
        // A count of zero gets no chip rather than a label saying zero.
        if (room.member_count != 0) out.chips.push_back(labels::member_count_label(room.member_count));
    }
    out.chips.emplace_back(room.is_encrypted ? "Зашифровано" : "Без шифрования");
    if (inviter) out.ignore_link = "Отклонить и игнорировать " + unicode::isolate_outside_text(inviter->name);
    return out;
}

InviteScreen::InviteScreen(Runtime runtime, std::shared_ptr<mx::Client> client, content::RoomEntry room,
                           QObject* parent)
    : QObject(parent), runtime_(std::move(runtime)), client_(std::move(client)), room_(std::move(room)) {
    view_task(this, [this, client = client_, id = room_.room_id]() -> ViewCoroutine {
        std::optional<backend::RoomMemberEntry> found;
        try {
            // The job captures client and id by value, so it needs nothing from the screen while
            // it runs.
            auto job = [client, id] { return backend::fetch_invite_details(client, id); };
            auto task = runtime_.spawn(std::move(job));
            found = co_await std::move(task);
        } catch (const std::exception&) {
            co_return;  // no inviter: the generic texts stay
        }
        // May still be empty if the fetch found nobody; the texts then come out as before.
        inviter_ = std::move(found);
        emit changed();
    });
}

QString InviteScreen::header() const { return qs(texts().header); }
QString InviteScreen::title() const { return qs(room_.name.view()); }
QString InviteScreen::body() const { return qs(texts().body); }

QStringList InviteScreen::chips() const {
    QStringList out;
    for (const auto& c : texts().chips) out.push_back(qs(c));
    return out;
}

QString InviteScreen::ignore_label() const {
    const auto link = texts().ignore_link;
    return link ? qs(*link) : QString();
}

QString InviteScreen::avatar_source() const {
    if (!room_.avatar_url || room_.avatar_url->view().empty()) return {};
    media::MediaRef ref;
    ref.source.uri = room_.avatar_url->str();
    return media_image_url(ref, MediaImageBucket::Avatar);
}

QString InviteScreen::colour_key() const { return qs(room_.room_id); }

QString InviteScreen::accept_label() const { return busy_ ? QStringLiteral("Входим…") : QStringLiteral("Принять"); }

// While busy_ is set a second accept or a decline returns at once, so one answer is in flight at a
// time.
void InviteScreen::accept() {
    if (busy_) return;
    busy_ = true;
    error_.clear();
    emit changed();
    view_task(this, [this, client = client_, id = room_.room_id]() -> ViewCoroutine {
        Result<void> result;
        try {
            auto job = [client, id] { return backend::accept_invite(client, id); };
            auto task = runtime_.spawn(std::move(job));
            result = co_await std::move(task);
        } catch (const std::exception& e) {
            // An exception becomes a failed Result, so both kinds of failure reach the one place
            // below that clears busy_ and fills error_.
            result = fail(e.what());
        }
        busy_ = false;
        // Success changes nothing here: the room list's update replaces the screen.
        if (!result) error_ = qs(kAcceptFailed + result.error().display());
        emit changed();
    });
}

void InviteScreen::decline(bool ignore) {
    if (busy_) return;
    busy_ = true;
    error_.clear();
    std::optional<std::string> ignored;
    // Fixed at the moment of the click: if the inviter is not known yet, ignored stays empty and
    // an inviter found later is not added to this request.
    if (ignore && inviter_) ignored = inviter_->user_id;
    emit changed();
    view_task(this, [this, client = client_, id = room_.room_id, ignored]() -> ViewCoroutine {
        Result<void> result;
        try {
            auto job = [client, id, ignored] { return backend::decline_and_ignore(client, id, ignored); };
            auto task = runtime_.spawn(std::move(job));
            result = co_await std::move(task);
        } catch (const std::exception& e) {
            result = fail(e.what());
        }
        busy_ = false;
        if (!result) error_ = qs(kDeclineFailed + result.error().display());
        emit changed();
        // Comes last because the main view drops the screen on this signal; nothing after it may
        // touch members.
        if (result) emit declined();
    });
}

}  // namespace kivo::ui::dialogs
