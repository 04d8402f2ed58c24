// Notifications on a freedesktop desktop, grouped per room like the Windows toasts.
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "core/log.h"
#include "platform/desktop.h"
#include "platform/freedesktop.h"

namespace kivo::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

auto logger() { return log::get("kivo::platform::linux"); }

}  // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
    bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(on_action_invoked(uint, QString)));
    bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(on_closed(uint, uint)));
    bus_.connect(kService, kPath, kInterface, QStringLiteral("ActivationToken"), this,
                 SLOT(on_activation_token(uint, QString)));
}

DesktopNotifications::~DesktopNotifications() {
    bus_.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                    SLOT(on_action_invoked(uint, QString)));
    bus_.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                    SLOT(on_closed(uint, uint)));
    bus_.disconnect(kService, kPath, kInterface, QStringLiteral("ActivationToken"), this,
                    SLOT(on_activation_token(uint, QString)));
}

void DesktopNotifications::show(ToastRequest request, std::function<void()> on_activated) {
    const std::uint64_t epoch = groups_[toast_group(request.room_id)].epoch;
    Pending p{std::move(request), std::move(on_activated), epoch};
    if (caps_ == Caps::Known) return notify(std::move(p));
    waiting_.push_back(std::move(p));
    if (caps_ == Caps::Unknown) ask_capabilities();
}

// Whether the server reads markup in the body decides the escaping; it is asked once.
void DesktopNotifications::ask_capabilities() {
    caps_ = Caps::Asking;
    auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<QStringList> reply = *w;
        // Without an answer the body is escaped: shown literally at worst, never read as markup.
        body_markup_ = reply.isError() || reply.value().contains(QStringLiteral("body-markup"));
        caps_ = Caps::Known;
        auto waiting = std::move(waiting_);
        waiting_.clear();
        for (auto& p : waiting) notify(std::move(p));
    });
}

void DesktopNotifications::notify(Pending p) {
    const auto& r = p.request;
    std::string body = r.detail ? *r.detail + "\n" + r.body : r.body;
    if (body_markup_) body = xml_escape(body);
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), q(kAppId));
    hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));
    if (!r.sound) hints.insert(QStringLiteral("suppress-sound"), true);
    auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    call << QStringLiteral("Kivo") << uint(0) << QString() << q(r.title) << q(body)
         << QStringList{QStringLiteral("default"), QStringLiteral("Открыть")} << hints << int(-1);

    const std::string group = toast_group(r.room_id);
    const std::uint64_t epoch = p.epoch;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, group, epoch, cb = std::move(p.on_activated)](QDBusPendingCallWatcher* w) mutable {
                w->deleteLater();
                QDBusPendingReply<uint> reply = *w;
                if (reply.isError()) {
                    logger()->warn("уведомление не показалось: {}", reply.error().message().toStdString());
                    return;
                }
                const std::uint32_t id = reply.value();
                auto& g = groups_[group];
                if (g.epoch != epoch) {
                    // The room was read while the server was answering.
                    close(id);
                    return;
                }
                g.ids.push_back(id);
                group_of_[id] = group;
                if (cb) actions_[id] = std::move(cb);
            });
}

void DesktopNotifications::close(std::uint32_t id) {
    auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
    call << uint(id);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (w->isError()) logger()->debug("уведомления комнаты не убрались: {}", w->error().message().toStdString());
    });
}

void DesktopNotifications::clear_room(std::string_view room_id) {
    auto& g = groups_[toast_group(room_id)];
    ++g.epoch;
    auto ids = std::move(g.ids);
    g.ids.clear();
    for (auto id : ids) {
        group_of_.erase(id);
        actions_.erase(id);
        close(id);
    }
}

std::vector<std::uint32_t> DesktopNotifications::open_ids(std::string_view room_id) const {
    auto it = groups_.find(toast_group(room_id));
    return it == groups_.end() ? std::vector<std::uint32_t>{} : it->second.ids;
}

void DesktopNotifications::on_action_invoked(uint id, const QString& action) {
    if (action != QStringLiteral("default")) return;
    auto it = actions_.find(id);
    if (it == actions_.end()) return;  // another program's notification, or one already closed
    auto cb = it->second;              // the action may clear the room and so drop its own entry
    cb();
}

// Sent right before ActionInvoked: on Wayland the window may take the focus only with this token,
// which Qt reads from XDG_ACTIVATION_TOKEN when the window asks to be activated.
void DesktopNotifications::on_activation_token(uint id, const QString& token) {
    if (actions_.contains(id) && !token.isEmpty()) qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
}

void DesktopNotifications::on_closed(uint id, uint) {
    actions_.erase(id);
    auto it = group_of_.find(id);
    if (it == group_of_.end()) return;
    auto& ids = groups_[it->second].ids;
    std::erase(ids, id);
    group_of_.erase(it);
}

namespace {

// The process's notifications on the session bus, made on first use on the UI thread. Never
// destroyed: at exit the bus may already be gone, and its destructor would talk to it.
DesktopNotifications& session_notifications() {
    static auto* n = new DesktopNotifications(QDBusConnection::sessionBus());
    return *n;
}

}  // namespace

void show_toast(ToastRequest request, std::function<void()> on_activated) {
    session_notifications().show(std::move(request), std::move(on_activated));
}

void clear_room_notifications(std::string_view room_id) { session_notifications().clear_room(room_id); }

}  // namespace kivo::platform
