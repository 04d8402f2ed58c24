#pragma once
// The invite dialog: the user picks people from the recent contacts, the user directory or a typed
// Matrix ID and invites them into one room. It asks once whether our role may invite, sends the
// invitations one after the other and, when some fail, keeps exactly those people chosen and names
// each failure. It asks the main view to close it through `closed`. UI thread.
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "backend/people.h"
#include "core/runtime.h"
#include "core/view_task.h"
#include "session/services.h"
#include "ui/dialogs/people/directory_search.h"
#include "ui/dialogs/people/person_list_model.h"

namespace kivo::ui::invite {

using people::Contact;

inline constexpr const char* kSearchPlaceholder = "Имя или Matrix ID — например, @anna:matrix.org";
inline constexpr const char* kMemberMark = "уже в комнате";
inline constexpr const char* kTypedMark = "по Matrix ID";
inline constexpr std::size_t kContactRows = 50;

// What the room view hands over: the room as it is named, its id and the members loaded so far.
struct InviteRequest {
    std::string room_name;
    std::string room_id;
    std::set<std::string> member_ids;
};

// The list's rows for the trimmed query: the typed Matrix ID first, then the contacts, then the
// directory results; never the own id, each person once; members last and without a choice.
std::vector<people::PersonRow> result_rows(const std::string& query, const std::vector<Contact>& contacts,
                                           const std::vector<Contact>& results, const std::set<std::string>& member_ids,
                                           const std::vector<Contact>& invitees, const std::string& own_id);

// After a send: the people to keep chosen (those that failed, in their order) and the error line
// (empty when every invitation went through).
struct SendOutcome {
    std::vector<Contact> invitees;
    std::string error;
};
SendOutcome send_outcome(const std::vector<Contact>& invitees, const std::vector<backend::InviteFailure>& failures);

class InviteView : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(InviteController)
    QML_UNCREATABLE("made by the main view")

public:
    enum class Permission { Pending, No, Yes };
    Q_ENUM(Permission)

private:
    Q_PROPERTY(QString roomName READ room_name CONSTANT)
    Q_PROPERTY(QString query READ query NOTIFY queryChanged)
    Q_PROPERTY(QString caption READ caption NOTIFY queryChanged)
    Q_PROPERTY(QString hint READ hint NOTIFY queryChanged)
    Q_PROPERTY(QAbstractItemModel* rows READ rows_model CONSTANT)
    Q_PROPERTY(QAbstractItemModel* chips READ chips_model CONSTANT)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(Permission mayInvite READ may_invite NOTIFY stateChanged)
    Q_PROPERTY(QString sendLabel READ send_label NOTIFY stateChanged)
    Q_PROPERTY(bool canSend READ can_send NOTIFY stateChanged)
    Q_PROPERTY(QString searchPlaceholder READ search_placeholder CONSTANT)

public:
    struct Options {
        std::chrono::milliseconds search_delay{250};
    };
    InviteView(Runtime runtime, std::shared_ptr<session::ActiveSession> session, InviteRequest request,
               std::vector<Contact> contacts, Options options, QObject* parent = nullptr);
    InviteView(Runtime runtime, std::shared_ptr<session::ActiveSession> session, InviteRequest request,
               std::vector<Contact> contacts, QObject* parent = nullptr)
        : InviteView(std::move(runtime), std::move(session), std::move(request), std::move(contacts), Options{},
                     parent) {}

    // The search input's text changed.
    Q_INVOKABLE void set_query(const QString& text);
    // Enter: chooses (or drops) the first person who is not a member.
    Q_INVOKABLE void submit();
    // A click on a row (its place in `rows`) or on a chip (its place among the invitees).
    Q_INVOKABLE void toggle_row(int row);
    Q_INVOKABLE void toggle_chip(int chip);
    Q_INVOKABLE void send_invites();
    Q_INVOKABLE void close();

    QString room_name() const;
    QString query() const { return query_; }
    QString caption() const;
    QString hint() const;
    people::PersonListModel* rows() const { return rows_; }
    people::PersonListModel* chips() const { return chips_; }
    QAbstractItemModel* rows_model() const { return rows_; }
    QAbstractItemModel* chips_model() const { return chips_; }
    QString error() const;
    bool busy() const { return busy_; }
    Permission may_invite() const { return may_invite_; }
    QString send_label() const;
    bool can_send() const;
    QString search_placeholder() const { return QString::fromUtf8(kSearchPlaceholder); }
    const std::vector<Contact>& invitees() const { return invitees_; }
    const std::vector<Contact>& results() const { return search_.results(); }

signals:
    void queryChanged();
    void errorChanged();
    void stateChanged();
    void closed();

private:
    void toggle_invitee(const Contact& person);
    void refresh_rows();
    void set_error(std::string error);
    void apply_send_result(std::vector<backend::InviteFailure> failures);

    Runtime runtime_;
    std::shared_ptr<session::ActiveSession> session_;
    InviteRequest request_;
    Options options_;
    std::vector<Contact> contacts_;
    people::DirectorySearch search_;
    std::vector<Contact> invitees_;
    std::string error_;
    QString query_;
    bool busy_ = false;
    Permission may_invite_ = Permission::Pending;
    people::PersonListModel* rows_;
    people::PersonListModel* chips_;
};

}  // namespace kivo::ui::invite
