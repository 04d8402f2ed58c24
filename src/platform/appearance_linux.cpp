// System light/dark appearance from the freedesktop appearance portal.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include "core/log.h"
#include "platform/platform.h"

namespace kivo::platform {

namespace {

// Reads the desktop's colour scheme once when a watcher is built, then follows the portal's
// SettingChanged signal. Both paths strip the D-Bus wrapping with unwrap and map the number
// through from_color_scheme; the first read sets current_ directly, while later changes go through
// apply, which emits only on a real difference. The subscription comes before the first read, so a
// change made between the two steps is still delivered.
const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");
// The portal answers in milliseconds; a hung one must not stall start-up.
constexpr int kReadTimeoutMs = 500;

// Read wraps the value in one more variant than ReadOne does.
std::optional<std::uint32_t> unwrap(QVariant v) {
    // Each turn peels one QDBusVariant: a signal value arrives here with none left, a ReadOne
    // answer with one, a Read answer with two. Nesting deeper than 4 stays wrapped and fails the
    // number conversion below.
    for (int depth = 0;
         depth < 4 && v.canConvert<QDBusVariant>() && v.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
        v = v.value<QDBusVariant>().variant();
    bool ok = false;
    auto n = v.toUInt(&ok);
    if (!ok) return std::nullopt;
    return n;
}

std::optional<std::uint32_t> read_color_scheme(QDBusConnection& bus) {
    // A timeout also ends the loop, so a hung portal costs one 500 ms wait and not two.
    for (const char* method : {"ReadOne", "Read"}) {
        auto msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, QString::fromLatin1(method));
        msg << kNamespace << kKey;
        auto reply = bus.call(msg, QDBus::Block, kReadTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            return unwrap(reply.arguments().first());
        // An old portal has no ReadOne; anything else means no portal: stop asking.
        if (reply.errorName() != QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) break;
    }
    return std::nullopt;
}

}  // namespace

Appearance AppearanceWatcher::from_color_scheme(std::uint32_t value) {
    // Only 1 means dark; 0, 2 and unknown numbers all give light.
    return value == 1 ? Appearance::Dark : Appearance::Light;
}

AppearanceWatcher::AppearanceWatcher(QObject* parent) : AppearanceWatcher(QDBusConnection::sessionBus(), parent) {}

AppearanceWatcher::AppearanceWatcher(QDBusConnection bus, QObject* parent) : QObject(parent) {
    // Qt registers these lazily; QtDBus matches the slot's parameter types by name.
    qRegisterMetaType<QDBusVariant>();
    qRegisterMetaType<Appearance>();
    if (!bus.isConnected()) {
        log::get("kivo::ui::theme")->debug("нет сеансовой шины D-Bus: светлое оформление");
        return;
    }
    // The name is kept only when the subscription succeeded; the destructor takes an empty name as
    // nothing to disconnect.
    if (bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                    SLOT(on_setting_changed(QString, QString, QDBusVariant))))
        bus_name_ = bus.name();
    if (auto v = read_color_scheme(bus)) current_ = from_color_scheme(*v);
}

AppearanceWatcher::~AppearanceWatcher() {
    if (bus_name_.isEmpty()) return;
    QDBusConnection(bus_name_).disconnect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                                          SLOT(on_setting_changed(QString, QString, QDBusVariant)));
}

void AppearanceWatcher::on_setting_changed(const QString& ns, const QString& key, const QDBusVariant& value) {
    // The signal carries changes of other settings too, so both namespace and key must match.
    if (ns != kNamespace || key != kKey) return;
    auto v = unwrap(value.variant());
    // An unreadable value counts as 0 and switches to light, whereas a failed first read leaves
    // current_ as it was.
    apply(from_color_scheme(v.value_or(0)));
}

void AppearanceWatcher::apply(Appearance a) {
    if (a == current_) return;
    // Stored before the signal, so a slot that asks the watcher sees the new value.
    current_ = a;
    emit changed(a);
}

}  // namespace kivo::platform
