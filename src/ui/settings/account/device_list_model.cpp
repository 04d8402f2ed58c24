/*
 * Turns the account's device entries into rows that QML reads by role. A new list goes in through
 * replace, which drops repeated ids before the keyed base merges it, and single rows leave through
 * remove_device. Activity and status texts are worked out from the entry on every read instead of
 * being stored, so the activity line depends on the model's clock as well as on the row. That
 * clock is the system's unless set_now has fixed one.
 */
#include "ui/settings/account/device_list_model.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "shell/labels.h"

namespace kivo::ui::account_settings {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// Covers each entry field that row_data turns into text or a flag. A field newly shown there has
// to be compared here too, or a change in it would count as no change.
bool SameDevice::operator()(const session::DeviceEntry& a, const session::DeviceEntry& b) const {
    return a.last_seen_ms == b.last_seen_ms && a.device_id == b.device_id && a.display_name == b.display_name &&
           a.last_seen_ip == b.last_seen_ip && a.current == b.current && a.trust == b.trust;
}

QString activity_line(const session::DeviceEntry& device, std::int64_t now_ms) {
    QStringList parts;
    if (device.last_seen_ms) {
        parts << QStringLiteral("Активность: ") +
                     qs(labels::day_time_label(static_cast<std::int64_t>(*device.last_seen_ms)));
        // A negative clock becomes 0 before the conversion; as an unsigned number it would be huge
        // and make devices look stale.
        const std::uint64_t now = now_ms > 0 ? static_cast<std::uint64_t>(now_ms) : 0;
        // The subtraction is unsigned, so a last-seen time ahead of the clock has to be caught
        // first: now 1000 and last seen 1500 give 0, not a wrapped value.
        const std::uint64_t idle = now > *device.last_seen_ms ? now - *device.last_seen_ms : 0;
        // The limit is 90 × 86,400,000 ms, so an idle time of 7,776,000,001 ms is the first to get
        // the remark.
        if (idle > kStaleAfterMs) parts << QStringLiteral("не использовалось больше 90 дней");
    } else {
        parts << QStringLiteral("Активность неизвестна");
    }
    if (device.last_seen_ip) parts << qs(*device.last_seen_ip);
    return parts.join(QStringLiteral(" · "));
}

DeviceListModel::Trust trust_of(session::DeviceTrust trust) {
    switch (trust) {
        case session::DeviceTrust::Verified: return DeviceListModel::Trust::Verified;
        case session::DeviceTrust::Unverified: return DeviceListModel::Trust::Unverified;
        case session::DeviceTrust::UnknownDevice: return DeviceListModel::Trust::NoEncryption;
        case session::DeviceTrust::NotChecked: break;
    }
    return DeviceListModel::Trust::Unknown;
}

QString trust_status_text(DeviceListModel::Trust trust) {
    switch (trust) {
        case DeviceListModel::Trust::Verified: return QStringLiteral("Подтверждено");
        case DeviceListModel::Trust::Unverified: return QStringLiteral("Не подтверждено");
        case DeviceListModel::Trust::NoEncryption: return QStringLiteral("Без шифрования");
        case DeviceListModel::Trust::Unknown: break;
    }
    return QStringLiteral("Статус неизвестен");
}

DeviceListModel::DeviceListModel(QObject* parent) : DeviceRows(parent) {}

QVariant DeviceListModel::row_data(const session::DeviceEntry& d, int role) const {
    switch (role) {
        case DeviceIdRole: return qs(d.device_id);
        case Qt::DisplayRole:
        // Only an absent name falls back to the device id; a present but empty one is shown as it
        // is.
        case NameRole: return qs(d.display_name.value_or(d.device_id));
        case ActivityRole: return activity_line(d, now_ms());
        case CurrentRole: return d.current;
        case TrustRole: return QVariant::fromValue(trust_of(d.trust));
        case StatusRole: return trust_status_text(trust_of(d.trust));
        default: return {};
    }
}

QHash<int, QByteArray> DeviceListModel::roleNames() const {
    return {{DeviceIdRole, "deviceId"}, {NameRole, "name"},   {ActivityRole, "activity"},
            {CurrentRole, "current"},   {TrustRole, "trust"}, {StatusRole, "status"}};
}

void DeviceListModel::replace(std::vector<session::DeviceEntry> target) {
    // Device ids are the keys: a repeated one is listed once.
    std::set<std::string, std::less<>> seen;
    // insert reports false for an id already in the set, so ids A, B, A leave A, B. The set is
    // captured by reference because the algorithm may copy the predicate.
    std::erase_if(target, [&](const session::DeviceEntry& d) { return !seen.insert(d.device_id).second; });
    const int before = count();
    set_rows(std::move(target));
    // A replacement of equal length changes rows without this signal.
    if (count() != before) emit countChanged();
}

void DeviceListModel::remove_device(const std::string& device_id) {
    // Walks from the end so that a removal does not shift the rows still to be visited. Testing
    // before the decrement also ends the loop at once on an empty list, where an unsigned index
    // could not go below 0.
    for (std::size_t i = rows().size(); i-- > 0;) {
        if (rows()[i].device_id != device_id) continue;
        remove_row(i);
        emit countChanged();
    }
}

// The pointer leads into the model's own rows: use it before the next replace or remove_device.
// Null means no such device.
const session::DeviceEntry* DeviceListModel::find(const std::string& device_id) const {
    auto it = std::find_if(rows().begin(), rows().end(), [&](const auto& d) { return d.device_id == device_id; });
    return it == rows().end() ? nullptr : &*it;
}

bool DeviceListModel::contains(const std::string& device_id) const { return find(device_id) != nullptr; }

bool DeviceListModel::any_unknown() const {
    return std::any_of(rows().begin(), rows().end(),
                       [](const auto& d) { return trust_of(d.trust) == DeviceListModel::Trust::Unknown; });
}

void DeviceListModel::set_now(std::optional<std::int64_t> now_ms) {
    now_ms_ = now_ms;
    // Only the activity text depends on the clock, so the other roles are not announced. An empty
    // model has no last index to name.
    if (!rows().empty()) emit dataChanged(index(0), index(count() - 1), {ActivityRole});
}

std::int64_t DeviceListModel::now_ms() const {
    if (now_ms_) return *now_ms_;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace kivo::ui::account_settings
