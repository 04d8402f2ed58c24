#pragma once
// The new-chat dialog: on its direct-chat tab the user finds a person among the recent direct chats
// and in the server's user directory, or joins a room by its address; its room tab is the room
// creation form. It never opens a room or a profile itself: it asks the main view through its
// signals, and the main view drops it. UI thread.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "backend/joining.h"
#include "core/error.h"
#include "core/runtime.h"
#include "core/view_task.h"
#include "session/services.h"
#include "ui/dialogs/people/directory_search.h"
#include "ui/dialogs/people/person_list_model.h"

namespace kivo::ui::new_chat {

using people::Contact;

inline constexpr const char* kSearchPlaceholder = "Имя или Matrix ID — например, @anna:matrix.org";
inline constexpr const char* kNotInContacts = "не в контактах";
inline constexpr std::size_t kContactRows = 50;

// True for "#alias:server" and "!room:server", and for a room id without a server part ("!opaque",
// room version 12); never with white space.
bool looks_like_room_address(std::string_view text);

// The direct-chat tab's person rows for the trimmed query (see the dialog's description).
std::vector<people::PersonRow> matching_contacts(const std::string& query, const std::vector<Contact>& contacts,
                                                 const std::vector<Contact>& results, const std::string& own_id);

// The server part of the own Matrix id, shown after the public room's address; empty without one.
std::string server_of(const std::string& own_id);

class NewChatView : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(NewChatController)
    QML_UNCREATABLE("made by the main view")

public:
    enum class Tab { DirectChat, Room };
    Q_ENUM(Tab)
    // What the direct-chat list shows under its caption.
    enum class ListKind { Join, People, Empty };
    Q_ENUM(ListKind)

private:
    Q_PROPERTY(Tab tab READ tab NOTIFY tabChanged)
    Q_PROPERTY(QString query READ query NOTIFY queryChanged)
    Q_PROPERTY(QString caption READ caption NOTIFY queryChanged)
    Q_PROPERTY(ListKind listKind READ list_kind NOTIFY rowsChanged)
    Q_PROPERTY(QString joinTitle READ join_title NOTIFY queryChanged)
    Q_PROPERTY(QAbstractItemModel* rows READ rows_model CONSTANT)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString name READ name NOTIFY formChanged)
    Q_PROPERTY(QString topic READ topic NOTIFY formChanged)
    Q_PROPERTY(QString address READ address NOTIFY formChanged)
    Q_PROPERTY(bool isPublic READ is_public NOTIFY formChanged)
    Q_PROPERTY(bool encrypted READ encrypted NOTIFY formChanged)
    Q_PROPERTY(QString encryptionHint READ encryption_hint NOTIFY formChanged)
    Q_PROPERTY(bool canCreate READ can_create NOTIFY formChanged)
    Q_PROPERTY(QString createLabel READ create_label NOTIFY busyChanged)
    Q_PROPERTY(QString serverName READ server_name CONSTANT)
    Q_PROPERTY(QString searchPlaceholder READ search_placeholder CONSTANT)

public:
    struct Options {
        std::chrono::milliseconds search_delay{250};
    };
    NewChatView(Runtime runtime, std::shared_ptr<session::ActiveSession> session, std::vector<Contact> contacts,
                Options options, QObject* parent = nullptr);
    NewChatView(Runtime runtime, std::shared_ptr<session::ActiveSession> session, std::vector<Contact> contacts,
                QObject* parent = nullptr)
        : NewChatView(std::move(runtime), std::move(session), std::move(contacts), Options{}, parent) {}

    Q_INVOKABLE void set_tab(kivo::ui::new_chat::NewChatView::Tab tab);
    // The search input's text changed.
    Q_INVOKABLE void set_query(const QString& text);
    // Enter in the search input: the join for a room address, else the first row's profile.
    Q_INVOKABLE void submit();
    Q_INVOKABLE void join_address(const QString& address);
    // The person row's profile (its place in `rows`).
    Q_INVOKABLE void choose_person(int row);
    Q_INVOKABLE void set_name(const QString& text);
    Q_INVOKABLE void set_topic(const QString& text);
    Q_INVOKABLE void set_address(const QString& text);
    Q_INVOKABLE void choose_visibility(bool public_room);
    Q_INVOKABLE void toggle_encryption();
    Q_INVOKABLE void create_room();
    Q_INVOKABLE void close();

    Tab tab() const { return tab_; }
    QString query() const { return query_; }
    QString caption() const;
    ListKind list_kind() const;
    QString join_title() const;
    people::PersonListModel* rows() const { return rows_; }
    QAbstractItemModel* rows_model() const { return rows_; }
    QString error() const { return error_ ? QString::fromStdString(*error_) : QString(); }
    bool busy() const { return busy_; }
    QString name() const { return name_; }
    QString topic() const { return topic_; }
    QString address() const { return address_; }
    bool is_public() const { return is_public_; }
    bool encrypted() const { return encrypted_; }
    QString encryption_hint() const;
    bool can_create() const;
    QString create_label() const;
    QString server_name() const;
    QString search_placeholder() const { return QString::fromUtf8(kSearchPlaceholder); }
    const std::vector<Contact>& results() const { return search_.results(); }
    // What create_room hands to the backend for the form as it stands; none for an empty name.
    std::optional<backend::CreateRoomParams> room_params() const;

signals:
    void tabChanged();
    void queryChanged();
    void rowsChanged();
    void errorChanged();
    void busyChanged();
    void formChanged();
    void closed();
    void openRoom(const QString& room_id);
    void showProfile(const QString& user_id, const QString& name, const QString& avatar_url);

private:
    void refresh_rows();
    void set_error(std::optional<std::string> error);
    // Runs a join or a creation; its end clears busy and opens the room or shows the error.
    void run_room_task(QCoro::Task<Result<std::string>> task);
    void apply_room_result(Result<std::string> result);

    Runtime runtime_;
    std::shared_ptr<session::ActiveSession> session_;
    Options options_;
    std::vector<Contact> contacts_;
    people::DirectorySearch search_;
    std::optional<std::string> error_;
    QString query_;
    QString name_;
    QString topic_;
    QString address_;
    Tab tab_ = Tab::DirectChat;
    bool is_public_ = false;
    bool encrypted_ = true;
    bool busy_ = false;
    people::PersonListModel* rows_;
};

}  // namespace kivo::ui::new_chat
