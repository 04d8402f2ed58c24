#pragma once
// The state of the roles-and-permissions dialog of one room: loading the power levels and role tags,
// the role table with its pending edits, and saving them, after a confirmation when the save lowers
// the user's own level or raises others to it. Every rule is in src/roles; this holds the state and
// talks to the backend. UI thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QStringList>

#include "core/runtime.h"
#include "core/view_task.h"
#include "roles/roles.h"

namespace mx {
class Room;
}

namespace kivo::ui::access {

class AccessView : public QObject {
    Q_OBJECT

public:
    enum class Tab { Roles = 0, Permissions = 1 };
    Q_ENUM(Tab)
    // Loading until the first answer; NotMember when the room answered that the user is not joined;
    // Failed when the levels could not be read (with a retry), never shown as "not a member".
    enum class Load { Loading, Loaded, NotMember, Failed };
    Q_ENUM(Load)

    Q_PROPERTY(Load loadState READ load_state NOTIFY changed)
    Q_PROPERTY(Tab tab READ tab NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString loadError READ load_error NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(bool confirming READ confirming NOTIFY changed)

    AccessView(Runtime runtime, std::shared_ptr<mx::Room> room, Tab tab, QObject* parent = nullptr);
    ~AccessView() override;

    Load load_state() const { return load_state_; }
    Tab tab() const { return tab_; }
    bool saving() const { return saving_; }
    QString error() const { return QString::fromStdString(error_.value_or("")); }
    QString load_error() const { return QString::fromStdString(load_error_); }
    QString notice() const { return QString::fromStdString(notice_.value_or("")); }
    bool confirming() const { return parked_save_.has_value(); }
    const std::optional<roles::RoleTable>& table() const { return table_; }
    const std::optional<roles::PowerLevelSaveRequest>& parked_save() const { return parked_save_; }

    // Starts a load; an answer older than the newest load started is dropped when it arrives.
    Q_INVOKABLE void load();
    Q_INVOKABLE void select_tab(kivo::ui::access::AccessView::Tab tab);
    Q_INVOKABLE void reset_edits();
    Q_INVOKABLE void request_save();
    Q_INVOKABLE void confirm_save();
    Q_INVOKABLE void cancel_save();
    Q_INVOKABLE void close();

    // One edit on a copy of the table: a refusal keeps the table and shows its message; anything
    // else takes the copy, clears the error line and drops a save waiting for confirmation.
    using Edit = std::function<std::expected<void, roles::RoleEditError>(roles::RoleTable&)>;
    void edit(const Edit& change);

signals:
    void changed();
    void closed();
    void saved();

private:
    void save(roles::PowerLevelSaveRequest request, bool confirmed);
    void on_saved(Tab tab, std::optional<std::string> failure);

    Runtime runtime_;
    std::shared_ptr<mx::Room> room_;
    Tab tab_;
    Load load_state_ = Load::Loading;
    std::optional<roles::RoleTable> table_;
    std::optional<std::string> error_;
    std::string load_error_;
    std::optional<roles::PowerLevelSaveRequest> parked_save_;
    std::optional<std::string> notice_;
    bool saving_ = false;
    std::uint64_t load_sequence_ = 0;
    // Held by the tasks: they end quietly once the view is gone.
    std::shared_ptr<AccessView*> self_;
};

}  // namespace kivo::ui::access
