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
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "core/runtime.h"
#include "core/view_task.h"
#include "roles/roles.h"
#include "roles/roles_queries.h"
#include "ui/access/row_list_model.h"

namespace mx {
class Room;
}

namespace kivo::ui::access {

// One room member as the dialog lists them.
struct AccessMember {
    std::string user_id;
    std::string display_name;
    std::optional<std::string> avatar_url;
};

// What the room view hands over when it opens the dialog.
struct AccessRoom {
    std::string room_name;
    std::vector<AccessMember> members;
    bool encrypted = false;
};

class AccessView : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(AccessController)
    QML_UNCREATABLE("made by the main view")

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
    Q_PROPERTY(QString roomName READ room_name CONSTANT)
    Q_PROPERTY(bool hasTable READ has_table NOTIFY changed)
    Q_PROPERTY(QString bodyText READ body_text NOTIFY changed)
    Q_PROPERTY(bool readOnly READ read_only NOTIFY changed)
    Q_PROPERTY(bool canManageRoles READ can_manage_roles NOTIFY changed)
    Q_PROPERTY(bool hasChanges READ has_changes NOTIFY changed)
    Q_PROPERTY(bool showFooter READ show_footer NOTIFY changed)
    Q_PROPERTY(QString errorLine READ error_line NOTIFY changed)
    Q_PROPERTY(QStringList summary READ summary NOTIFY changed)
    Q_PROPERTY(QStringList summaryLines READ summary_lines NOTIFY changed)
    Q_PROPERTY(int summaryMore READ summary_more NOTIFY changed)
    Q_PROPERTY(QStringList confirmation READ confirmation NOTIFY changed)
    Q_PROPERTY(QString ownersLine READ owners_line NOTIFY changed)
    Q_PROPERTY(int menuRow READ menu_row NOTIFY changed)
    Q_PROPERTY(QString selectedRole READ selected_role NOTIFY changed)
    Q_PROPERTY(QVariantMap editor READ editor NOTIFY changed)
    Q_PROPERTY(QString memberQuery READ member_query WRITE set_member_query NOTIFY changed)
    Q_PROPERTY(kivo::ui::access::RowListModel* permissions READ permissions CONSTANT)
    Q_PROPERTY(kivo::ui::access::RowListModel* roles READ roles CONSTANT)
    Q_PROPERTY(kivo::ui::access::RowListModel* menu READ menu CONSTANT)
    Q_PROPERTY(kivo::ui::access::RowListModel* roleMembers READ role_members CONSTANT)
    Q_PROPERTY(kivo::ui::access::RowListModel* candidates READ candidates CONSTANT)

    AccessView(Runtime runtime, std::shared_ptr<mx::Room> room, Tab tab, QObject* parent = nullptr);
    AccessView(Runtime runtime, std::shared_ptr<mx::Room> room, Tab tab, AccessRoom about, QObject* parent = nullptr);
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
    QString room_name() const { return QString::fromStdString(about_.room_name); }
    bool has_table() const { return table_.has_value(); }
    QString body_text() const;
    bool read_only() const;
    bool can_manage_roles() const;
    bool has_changes() const;
    bool show_footer() const;
    QString error_line() const;
    QStringList summary() const;
    QStringList summary_lines() const { return summary().mid(0, 4); }  // the lines shown
    int summary_more() const;
    QStringList confirmation() const;
    QString owners_line() const;
    int menu_row() const { return menu_row_; }
    QString selected_role() const { return QString::fromStdString(selected_role_.value_or("")); }
    QVariantMap editor() const;
    QString member_query() const { return member_query_; }
    void set_member_query(const QString& query);
    RowListModel* permissions() const { return permissions_; }
    RowListModel* roles() const { return roles_; }
    RowListModel* menu() const { return menu_; }
    RowListModel* role_members() const { return role_members_; }
    RowListModel* candidates() const { return candidates_; }

    // Starts a load; an answer older than the newest load started is dropped when it arrives.
    Q_INVOKABLE void load();
    Q_INVOKABLE void select_tab(kivo::ui::access::AccessView::Tab tab);
    Q_INVOKABLE void reset_edits();
    Q_INVOKABLE void request_save();
    Q_INVOKABLE void confirm_save();
    Q_INVOKABLE void cancel_save();
    Q_INVOKABLE void close();

    // The permissions tab. `row` is the row's place in the permission catalogue, groups in order.
    Q_INVOKABLE void open_permission_menu(int row);
    Q_INVOKABLE void close_permission_menu();
    Q_INVOKABLE void permission_menu_item(const QString& role_id);
    Q_INVOKABLE void reset_permissions();
    // Escape: an open menu closes first, then the dialog.
    Q_INVOKABLE void escape();

    // The roles tab and the role editor.
    Q_INVOKABLE void toggle_role(const QString& role_id);
    Q_INVOKABLE void move_role(const QString& role_id, int step);  // -1 up, +1 down
    Q_INVOKABLE void create_role();
    Q_INVOKABLE void rename_role(const QString& name);
    Q_INVOKABLE void set_role_color(int swatch);  // 0: no colour, 1..8: the presets
    Q_INVOKABLE void unassign_member(const QString& user_id);
    Q_INVOKABLE void add_member_to_role(const QString& user_id);
    Q_INVOKABLE void delete_selected_role();

    // One edit on a copy of the table: a refusal keeps the table and shows its message; anything
    // else takes the copy, clears the error line and drops a save waiting for confirmation.
    using Edit = std::function<std::expected<void, roles::RoleEditError>(roles::RoleTable&)>;
    void edit(const Edit& change);

signals:
    void changed();
    void closed();
    void saved();

private:
    void refresh_models();
    const roles::Role* selected() const;
    bool is_creator() const;
    bool can_edit_names_and_colours(const roles::Role& role) const;
    std::vector<roles::MemberName> member_names() const;
    std::vector<const AccessMember*> members_of(const std::string& role_id) const;
    void save(roles::PowerLevelSaveRequest request, bool confirmed);
    void on_saved(Tab tab, std::optional<std::string> failure);

    Runtime runtime_;
    std::shared_ptr<mx::Room> room_;
    AccessRoom about_;
    Tab tab_;
    Load load_state_ = Load::Loading;
    std::optional<roles::RoleTable> table_;
    std::optional<std::string> error_;
    std::string load_error_;
    std::optional<roles::PowerLevelSaveRequest> parked_save_;
    std::optional<std::string> notice_;
    bool saving_ = false;
    std::uint64_t load_sequence_ = 0;
    int menu_row_ = -1;
    std::optional<std::string> selected_role_;
    QString member_query_;
    RowListModel* permissions_;
    RowListModel* roles_;
    RowListModel* menu_;
    RowListModel* role_members_;
    RowListModel* candidates_;
    // Held by the tasks: they end quietly once the view is gone.
    std::shared_ptr<AccessView*> self_;
};

}  // namespace kivo::ui::access
