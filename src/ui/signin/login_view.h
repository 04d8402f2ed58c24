#pragma once
// The sign-in view: the form (selected homeserver, its ways of signing in, user name, password) and
// the server step (suggested and remembered homeservers, another one typed in).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "core/runtime.h"
#include "core/view_task.h"
#include "session/login.h"

namespace kivo::prefs {
class PrefsStore;
}

namespace kivo::ui {

struct SuggestedServer {
    std::string_view host;
    std::string_view description;
};
// The five homeservers shown first in the server step.
std::span<const SuggestedServer> suggested_servers();

// A typed server as the backend gets it: trimmed, "https://" then "http://" prefixes and every "/"
// at both ends removed. Empty when nothing is left.
std::string normalise_typed_server(const QString& typed);

// The form's text for a failed sign-in.
QString sign_in_error_text(const Error& error);

class LoginView : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(LoginViewController)
    QML_UNCREATABLE("created by the root view")
    Q_PROPERTY(QString server READ server NOTIFY changed)
    Q_PROPERTY(bool choosingServer READ choosing_server NOTIFY changed)
    Q_PROPERTY(bool loadingTypes READ loading_types NOTIFY changed)
    Q_PROPERTY(bool checking READ checking NOTIFY changed)
    Q_PROPERTY(bool loggingIn READ logging_in NOTIFY changed)
    Q_PROPERTY(QString notice READ notice CONSTANT)
    Q_PROPERTY(QString serverError READ server_error NOTIFY changed)
    Q_PROPERTY(QString checkError READ check_error NOTIFY changed)
    Q_PROPERTY(QString formError READ form_error NOTIFY changed)
    Q_PROPERTY(QString statusText READ status_text NOTIFY changed)
    Q_PROPERTY(bool showSso READ show_sso NOTIFY changed)
    Q_PROPERTY(bool showDivider READ show_divider NOTIFY changed)
    Q_PROPERTY(bool showPasswordBlock READ show_password_block NOTIFY changed)
    Q_PROPERTY(QString ssoLabel READ sso_label NOTIFY changed)
    Q_PROPERTY(QVariantList serverRows READ server_rows NOTIFY changed)
    Q_PROPERTY(QString serverPlaceholder READ server_placeholder CONSTANT)

public:
    LoginView(Runtime runtime, std::filesystem::path data_dir, prefs::PrefsStore* prefs, QString notice,
              session::SessionOptions options, QObject* parent = nullptr);
    ~LoginView() override;

    Q_INVOKABLE void check_server();
    Q_INVOKABLE void select_server(const QString& server);
    Q_INVOKABLE void submit();

    // Listeners.
    Q_INVOKABLE void on_change_server_clicked();
    Q_INVOKABLE void on_back_clicked();
    Q_INVOKABLE void on_check_clicked() { check_server(); }
    Q_INVOKABLE void on_login_clicked() { submit(); }
    Q_INVOKABLE void on_server_row_clicked(const QString& host) { select_server(host); }
    Q_INVOKABLE void on_sso_clicked();
    // Text changes of the inputs (Enter goes to submit or check_server).
    Q_INVOKABLE void on_username_edited(const QString& text);
    Q_INVOKABLE void on_password_edited(const QString& text);
    Q_INVOKABLE void on_server_input_edited(const QString& text);

    // The take-once slot of the "signed in" event.
    std::shared_ptr<session::ActiveSession> take_session() { return std::exchange(logged_in_, nullptr); }

    QString server() const { return QString::fromStdString(server_); }
    bool choosing_server() const { return choosing_server_; }
    bool loading_types() const { return loading_types_; }
    bool checking() const { return checking_; }
    bool logging_in() const { return logging_in_; }
    QString notice() const { return notice_; }
    QString server_error() const { return server_error_.value_or(QString()); }
    QString check_error() const { return check_error_.value_or(QString()); }
    QString form_error() const { return form_error_.value_or(QString()); }
    std::optional<session::LoginTypes> login_types() const { return login_types_; }
    QString status_text() const;
    bool show_sso() const { return login_types_ && login_types_->sso; }
    bool show_divider() const { return show_sso() && login_types_->password; }
    bool show_password_block() const { return !login_types_ || login_types_->password; }
    QString sso_label() const;
    QVariantList server_rows() const;
    QString server_placeholder() const { return QStringLiteral("example.org"); }

signals:
    void changed();
    // LoggedIn: take the session with take_session().
    void loggedIn();

private:
    void on_server_checked(std::string server, bool found);
    void on_login_types(Result<session::LoginTypes> result);
    void on_login_result(Result<std::shared_ptr<session::ActiveSession>> result);

    Runtime runtime_;
    std::filesystem::path data_dir_;
    prefs::PrefsStore* prefs_;
    session::SessionOptions options_;
    std::string server_;
    std::optional<session::LoginTypes> login_types_;
    std::optional<QString> server_error_;
    std::optional<QString> check_error_;
    std::optional<QString> form_error_;
    QString notice_;
    QString username_;
    QString password_;
    QString server_input_;
    ViewTask types_task_;
    bool choosing_server_ = false;
    bool loading_types_ = false;
    bool checking_ = false;
    bool logging_in_ = false;
    std::shared_ptr<session::ActiveSession> logged_in_;
};

}  // namespace kivo::ui
