/*
 * Drives signing in as a small state machine whose flags and texts QML rereads on changed().
 * Choosing a server starts loading its ways of signing in, and the answer decides which parts of
 * the form show. A typed server is checked first and, when found, goes the same way as a clicked
 * one. Submitting runs the login on the runtime and ends either in a stored session announced by
 * loggedIn() or in an error under the form. Network work gets copies of its inputs, and its
 * results come back through the on_... methods, which alone clear the busy flags.
 */
#include "ui/signin/login_view.h"

#include <array>
#include <exception>

#include <QVariantMap>

#include "core/log.h"
#include "core/result_task.h"
#include "platform/platform.h"
#include "shell/prefs.h"
#include "ui/components/qt_text.h"

namespace kivo::ui {

namespace {

// A clicked row hands its host to select_server as it stands, without normalise_typed_server, so
// an entry may carry a scheme, as the local one does.
constexpr std::array<SuggestedServer, 5> kSuggested{{
    {prefs::kDefaultServer, "Крупнейший публичный сервер"},
    {"envs.net", "Публичный сервер сообщества"},
    {"converser.eu", "Сервер с открытой регистрацией"},
    {"tchncs.de", "Публичный сервер в Германии"},
    {"http://localhost:8008", "Сервер на этом компьютере"},
}};

}  // namespace

std::span<const SuggestedServer> suggested_servers() { return kSuggested; }

std::string normalise_typed_server(const QString& typed) {
    QString s = typed.trimmed();
    while (s.startsWith(QStringLiteral("https://"))) s.remove(0, 8);
    while (s.startsWith(QStringLiteral("http://"))) s.remove(0, 7);
    while (s.startsWith('/')) s.remove(0, 1);
    while (s.endsWith('/')) s.chop(1);
    return s.toStdString();
}

// Wrong credentials get a fixed text; other failures show the error's own words.
QString sign_in_error_text(const Error& error) {
    if (session::is_wrong_credentials(error)) return QStringLiteral("Неверное имя пользователя или пароль");
    return QString::fromStdString(error.display());
}

LoginView::LoginView(Runtime runtime, std::filesystem::path data_dir, prefs::PrefsStore* prefs, QString notice,
                     session::SessionOptions options, QObject* parent)
    : QObject(parent),
      runtime_(std::move(runtime)),
      data_dir_(std::move(data_dir)),
      prefs_(prefs),
      options_(std::move(options)),
      notice_(std::move(notice)) {
    // The form opens with a server already chosen and its sign-in types loading. Without a
    // preference store the built-in default stands in for the last one used.
    select_server(prefs_ ? QString::fromStdString(prefs_->get().last_server) : qs(prefs::kDefaultServer));
}

LoginView::~LoginView() = default;

QString LoginView::status_text() const {
    // The order sets the priority: loading hides everything else, then an error, then the types.
    // Both types together have to be tested before the single ones, or the combined text would
    // never appear.
    if (loading_types_) return QStringLiteral("Проверяем сервер…");
    if (server_error_) return *server_error_;
    if (!login_types_) return {};
    if (login_types_->password && login_types_->sso) return QStringLiteral("Вход через браузер или пароль");
    if (login_types_->sso) return QStringLiteral("Вход через браузер (SSO)");
    if (login_types_->password) return QStringLiteral("Вход по паролю");
    return QStringLiteral("Сервер не поддерживает известные способы входа");
}

QString LoginView::sso_label() const {
    // With a password form beside it the button names the server, to tell the two ways apart;
    // alone it gets the general text.
    if (login_types_ && login_types_->password) return QStringLiteral("Продолжить через ") + server();
    return QStringLiteral("Войти через SSO");
}

QVariantList LoginView::server_rows() const {
    QVariantList rows;
    std::vector<std::string> listed;
    // Records every host it adds, so a remembered server that equals a suggested one, or an
    // earlier remembered one, gets no second row.
    auto add = [&](const std::string& host, const QString& description) {
        QVariantMap row;
        row[QStringLiteral("host")] = QString::fromStdString(host);
        row[QStringLiteral("description")] = description;
        row[QStringLiteral("selected")] = host == server_;
        rows.push_back(row);
        listed.push_back(host);
    };
    for (const auto& s : kSuggested) add(std::string(s.host), qs(s.description));
    if (prefs_)
        for (const auto& extra : prefs_->get().extra_servers)
            if (std::find(listed.begin(), listed.end(), extra) == listed.end())
                add(extra, QStringLiteral("Ваш сервер"));
    // The last row's hover shade rounds with the list's bottom corners.
    if (!rows.isEmpty()) {
        // toMap() returns a copy, so the changed map has to be put back into the list.
        QVariantMap last = rows.back().toMap();
        last[QStringLiteral("last")] = true;
        rows.back() = last;
    }
    return rows;
}

void LoginView::on_change_server_clicked() {
    choosing_server_ = true;
    emit changed();
}

// Leaves the selected server, its loaded types and the typed text as they were.
void LoginView::on_back_clicked() {
    choosing_server_ = false;
    emit changed();
}

// Starts no sign-in: the platform's explanation appears as the form's error.
void LoginView::on_sso_clicked() {
    form_error_ = qs(platform::browser_sign_in_unsupported_text());
    emit changed();
}

void LoginView::on_username_edited(const QString& text) {
    username_ = text;
    // Signals only when an error goes away. changed() covers nearly all properties, the server
    // rows included, so sending it on every keystroke would reread them for nothing.
    if (form_error_) {
        form_error_.reset();
        emit changed();
    }
}

void LoginView::on_password_edited(const QString& text) {
    password_ = text;
    if (form_error_) {
        form_error_.reset();
        emit changed();
    }
}

void LoginView::on_server_input_edited(const QString& text) {
    server_input_ = text;
    if (check_error_) {
        check_error_.reset();
        emit changed();
    }
}

void LoginView::check_server() {
    std::string server = normalise_typed_server(server_input_);
    // checking_ lets one check run at a time, so a second Enter or click during a check does
    // nothing.
    if (server.empty() || checking_) return;
    checking_ = true;
    emit changed();
    view_task(this, [this, server, request = options_.request]() -> ViewCoroutine {
        bool found = false;
        try {
            // Runs on the runtime, so it captures copies and not the view.
            auto ask = [server, request] { return session::fetch_login_types(server, request); };
            auto task = runtime_.spawn(std::move(ask));
            auto types = co_await std::move(task);
            // An answer is enough here; its content is dropped, because select_server loads the
            // types again for the form.
            found = types.has_value();
        } catch (const std::exception&) {
            // A task that died or was cancelled did not find the server.
        }
        on_server_checked(server, found);
    });
}

// On success the server is remembered before it is selected, so the row list already has it when
// changed() goes out. On failure choosing_server_ stays true and the error shows in the server
// step with the typed text kept.
void LoginView::on_server_checked(std::string server, bool found) {
    checking_ = false;
    if (found) {
        if (prefs_) prefs_->remember_server(server);
        select_server(QString::fromStdString(server));
    } else {
        check_error_ = QStringLiteral("По адресу ") + QString::fromStdString(server) +
                       QStringLiteral(" не найден сервер Matrix");
    }
    emit changed();
}

void LoginView::select_server(const QString& server) {
    server_ = server.toStdString();
    choosing_server_ = false;
    loading_types_ = true;
    // Clears the previous server's outcome before the load starts; otherwise its types would still
    // shape the form and its error would come back into view. While the types are unknown the
    // password block shows, but submit() refuses until loading ends.
    server_error_.reset();
    login_types_.reset();
    types_task_.start([this, server = server_, request = options_.request]() -> ViewCoroutine {
        // A placeholder failure, replaced by the answer or by the exception's text, so
        // on_login_types gets a result on either path.
        Result<session::LoginTypes> result = fail("Сервер недоступен");
        try {
            auto ask = [server, request] { return session::fetch_login_types(server, request); };
            auto task = runtime_.spawn(std::move(ask));
            result = co_await std::move(task);
        } catch (const std::exception& e) {
            result = fail(e.what());
        }
        on_login_types(std::move(result));
    });
    emit changed();
}

void LoginView::on_login_types(Result<session::LoginTypes> result) {
    loading_types_ = false;
    if (result) {
        login_types_ = *result;
        // Stored after the server has answered, so one that could not be reached does not become
        // the choice at the next start.
        if (prefs_) prefs_->set_last_server(server_);
    } else {
        server_error_ = QStringLiteral("Сервер недоступен");
    }
    emit changed();
}

void LoginView::submit() {
    // Refuses a second login while one runs, and waits for the sign-in types. A failed load does
    // not block: loading_types_ is false again by then.
    if (logging_in_ || loading_types_) return;
    const QString user = username_;
    const QString password = password_;
    // The name is trimmed for this test, the password is not, so a password made of spaces counts
    // as filled in.
    if (user.trimmed().isEmpty() || password.isEmpty()) {
        form_error_ = QStringLiteral("Введите имя пользователя и пароль");
        emit changed();
        return;
    }
    logging_in_ = true;
    form_error_.reset();
    emit changed();
    session::SessionOptions options = options_;
    // Read at submit time into a copy, so the login follows the current preference and options_
    // stays as it was given.
    if (prefs_) options.index_history = prefs_->get().index_history;
    std::string pass = password.toStdString();
    view_task(this,
              [this, server = server_, user = user.toStdString(), pass = mx::SecretString::take(pass),
               options = std::move(options)]() -> ViewCoroutine {
                  Result<std::shared_ptr<session::ActiveSession>> result = fail("вход не завершился");
                  try {
                      // The server, name and password are those of the moment of submitting; edits
                      // made while the login runs do not reach it.
                      auto sign_in = [runtime = runtime_, dir = data_dir_, server, user, pass, options] {
                          return session::login(runtime, dir, server, user, pass, std::string(), options);
                      };
                      auto task = runtime_.spawn(std::move(sign_in));
                      result = co_await std::move(task);
                  } catch (const std::exception& e) {
                      result = fail(e.what());
                  }
                  on_login_result(std::move(result));
              });
}

void LoginView::on_login_result(Result<std::shared_ptr<session::ActiveSession>> result) {
    logging_in_ = false;
    // Success without a session counts as a failure, since loggedIn() promises one to take. The
    // slot is filled before the signal, because the receiver fetches it with take_session(), which
    // empties it.
    if (result && *result) {
        logged_in_ = std::move(*result);
        emit changed();
        emit loggedIn();
        return;
    }
    log::get("kivo::ui::signin")
        ->warn("вход не удался: {}", result ? "сервер не вернул сессию" : result.error().display());
    // error() is read only when the result failed; the other way to get here is a success with a
    // null session, which has its own text. logging_in_ is already false, so the user can try
    // again.
    form_error_ = result ? QStringLiteral("сервер не вернул сессию") : sign_in_error_text(result.error());
    emit changed();
}

}  // namespace kivo::ui
