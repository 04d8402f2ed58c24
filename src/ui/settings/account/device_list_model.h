#pragma once
// The account's sessions as the security section lists them: one row per device in the order the
// session layer sorted them, with the texts a row shows worked out here. UI thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QtQml/qqmlregistration.h>

#include "session/own_account.h"
#include "ui/components/keyed_rows.h"

namespace kivo::ui::account_settings {

// A device unused for longer than this gets the "not used" remark; exactly this long does not.
inline constexpr std::uint64_t kStaleAfterMs = 7'776'000'000ULL;

// "Активность: <day and time>" or "Активность неизвестна", the staleness remark, the address;
// joined with " · ". A last-seen time in the future counts as now.
QString activity_line(const session::DeviceEntry& device, std::int64_t now_ms);

struct SameDevice {
    bool operator()(const session::DeviceEntry& a, const session::DeviceEntry& b) const;
};
using DeviceRows = KeyedRows<session::DeviceEntry, &session::DeviceEntry::device_id, SameDevice>;

class DeviceListModel : public DeviceRows {
    Q_OBJECT
    QML_NAMED_ELEMENT(DeviceListModel)
    QML_UNCREATABLE("made by the account settings")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    // The badge and status of a row, as QML sees session::DeviceTrust.
    enum class Trust { Verified, Unverified, NoEncryption, Unknown };
    Q_ENUM(Trust)
    enum Role { DeviceIdRole = Qt::UserRole + 1, NameRole, ActivityRole, CurrentRole, TrustRole, StatusRole };

    explicit DeviceListModel(QObject* parent = nullptr);

    QHash<int, QByteArray> roleNames() const override;
    int count() const { return static_cast<int>(rows().size()); }

    // A new list: rows kept by device id change in place, the others are removed or inserted.
    void replace(std::vector<session::DeviceEntry> rows);
    void remove_device(const std::string& device_id);
    bool contains(const std::string& device_id) const;
    const session::DeviceEntry* find(const std::string& device_id) const;
    bool any_unknown() const;
    // The clock the activity lines are read against; tests set it.
    void set_now(std::optional<std::int64_t> now_ms);

signals:
    void countChanged();

protected:
    QVariant row_data(const session::DeviceEntry& d, int role) const override;

private:
    std::int64_t now_ms() const;

    std::optional<std::int64_t> now_ms_;
};

QString trust_status_text(DeviceListModel::Trust trust);
DeviceListModel::Trust trust_of(session::DeviceTrust trust);

}  // namespace kivo::ui::account_settings
