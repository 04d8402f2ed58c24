/*
 * Turns the search text, the known contacts and the directory answers into one list of person
 * rows, and runs joins and room creations as background tasks. A changed query goes through
 * set_query, which starts or clears the directory search and rebuilds the rows; a later answer
 * rebuilds them again through the callback given to search_. Joining and creating both pass
 * through run_room_task and apply_room_result, so they share one busy flag and one error text. The
 * outcome leaves as a signal, openRoom or showProfile.
 */
#include "ui/dialogs/newchat/new_chat_view.h"

#include <exception>

#include "backend/people.h"
#include "ui/components/qt_text.h"

namespace kivo::ui::new_chat {

using people::PersonRow;

// A test of shape only: "#team:example.org" passes, while "#team" has no ':' and is still treated
// as a search for people. A lone "!" fails as well. The empty check must come first because
// front() needs a character.
bool looks_like_room_address(std::string_view text) {
    if (text.empty() || people::has_white_space(text)) return false;
    if (text.front() == '#') return text.find(':') != std::string_view::npos;
    // Room ids of version 12 rooms have no server part.
    return text.front() == '!' && text.size() > 1;
}

std::vector<PersonRow> matching_contacts(const std::string& query, const std::vector<Contact>& contacts,
                                         const std::vector<Contact>& results, const std::string& own_id) {
    std::vector<PersonRow> rows;
    if (query.empty()) {
        // The limit of kContactRows holds for the empty query only; a typed query scans and may
        // list every contact.
        for (std::size_t i = 0; i < contacts.size() && i < kContactRows; ++i) rows.push_back({contacts[i]});
        return rows;
    }
    const std::string ql = people::lower(query);
    for (const auto& c : contacts)
        if (people::lower(c.name).find(ql) != std::string::npos ||
            people::lower(c.user_id).find(ql) != std::string::npos)
            rows.push_back({c});
    // Captures rows by reference, so each call sees the rows added so far. That removes directory
    // results already among the contacts as well as repeats within the results, while repeated
    // contacts stay.
    const auto listed = [&](const std::string& id) {
        return std::any_of(rows.begin(), rows.end(), [&](const PersonRow& r) { return r.person.user_id == id; });
    };
    for (const auto& r : results)
        if (r.user_id != own_id && !listed(r.user_id)) rows.push_back({r});
    // A complete id can be chosen even when the directory does not know it. "@anna:matrix.org", if
    // not listed yet, becomes a row named "anna" at the very top, which makes it the row that
    // submit() picks. The comparison with listed ids is case-sensitive, unlike the text match
    // above.
    if (people::is_full_matrix_id(query) && !listed(query)) {
        Contact typed;
        typed.user_id = query;
        typed.name = people::typed_id_name(query);
        typed.rank = 3;
        rows.insert(rows.begin(), PersonRow{std::move(typed), kNotInContacts});
    }
    return rows;
}

// Cuts at the first ':' so a port stays in the result: "@anna:example.org:8448" gives
// "example.org:8448".
std::string server_of(const std::string& own_id) {
    const auto colon = own_id.find(':');
    return colon == std::string::npos ? std::string() : own_id.substr(colon + 1);
}

// search_ is built from runtime_, session_ and options_, so those members must stay declared
// before it. Its callback uses rows_, which is initialised later; that works because the callback
// runs only after a search has been answered.
NewChatView::NewChatView(Runtime runtime, std::shared_ptr<session::ActiveSession> session,
                         std::vector<Contact> contacts, Options options, QObject* parent)
    : QObject(parent),
      runtime_(std::move(runtime)),
      session_(std::move(session)),
      options_(options),
      contacts_(std::move(contacts)),
      search_(runtime_, session_ ? session_->client : nullptr, options_.search_delay, [this] { refresh_rows(); }),
      rows_(new people::PersonListModel(this)) {
    refresh_rows();
}

void NewChatView::set_tab(Tab tab) {
    // Cleared before the comparison, so choosing the current tab again also removes an old error.
    set_error(std::nullopt);
    if (tab == tab_) return;
    tab_ = tab;
    emit tabChanged();
}

void NewChatView::set_query(const QString& text) {
    if (text == query_) return;
    query_ = text;
    set_error(std::nullopt);
    emit queryChanged();
    const std::string q = people::trimmed(query_.toStdString());
    // Queries under two characters and anything starting like a room address stay off the server,
    // and earlier results are dropped. The length test also guards front() against an empty
    // string.
    if (people::char_count(q) < 2 || q.front() == '!' || q.front() == '#') {
        search_.clear();
        refresh_rows();
        return;
    }
    // The previous results remain until the new answer arrives, so the refresh below shows fresh
    // contact matches together with the older directory results.
    search_.search(q);
    refresh_rows();
}

void NewChatView::refresh_rows() {
    const std::string q = people::trimmed(query_.toStdString());
    if (looks_like_room_address(q)) rows_->set_rows({});
    else
        rows_->set_rows(
            matching_contacts(q, contacts_, search_.results(), session_ ? session_->user_id : std::string()));
    // Sent even if the rows are the same, because listKind also depends on the query and has this
    // signal as its only notification.
    emit rowsChanged();
}

QString NewChatView::caption() const {
    const std::string q = people::trimmed(query_.toStdString());
    if (looks_like_room_address(q)) return QStringLiteral("Комната");
    return q.empty() ? QStringLiteral("Недавние контакты") : QStringLiteral("Результаты");
}

NewChatView::ListKind NewChatView::list_kind() const {
    // The address test has to precede the row count: refresh_rows empties the rows for an address,
    // which would otherwise read as Empty.
    if (looks_like_room_address(people::trimmed(query_.toStdString()))) return ListKind::Join;
    return rows_ && rows_->rowCount() > 0 ? ListKind::People : ListKind::Empty;
}

QString NewChatView::join_title() const {
    return QStringLiteral("Войти в ") + qs(people::trimmed(query_.toStdString()));
}

void NewChatView::submit() {
    const std::string q = people::trimmed(query_.toStdString());
    if (looks_like_room_address(q)) {
        join_address(qs(q));
        return;
    }
    if (rows_->rowCount() > 0) choose_person(0);
}

void NewChatView::choose_person(int row) {
    if (row < 0 || row >= rows_->rowCount()) return;
    // A copy, so the contact does not depend on the model while slots of showProfile run.
    const Contact c = rows_->row(static_cast<std::size_t>(row)).person;
    emit showProfile(qs(c.user_id), qs(c.name), c.avatar_url ? qs(*c.avatar_url) : QString());
}

void NewChatView::join_address(const QString& address) {
    if (busy_) return;
    // The job owns copies of the client pointer and the address and never touches the view, so it
    // can outlive the dialog.
    run_room_task(runtime_.spawn(
        [client = session_->client, a = address.toStdString()] { return backend::join_room_by_address(client, a); }));
}

std::optional<backend::CreateRoomParams> NewChatView::room_params() const {
    backend::CreateRoomParams p;
    p.name = people::trimmed(name_.toStdString());
    if (p.name.empty()) return std::nullopt;
    if (auto topic = people::trimmed(topic_.toStdString()); !topic.empty()) p.topic = std::move(topic);
    // Text left in the address field after switching back to a private room is not sent.
    if (is_public_) p.alias = people::trimmed(address_.toStdString());
    p.is_public = is_public_;
    p.encrypted = encrypted_;
    return p;
}

void NewChatView::create_room() {
    auto params = room_params();
    // Repeats the conditions of can_create, since this can be called whatever state the button is
    // in.
    if (!params || busy_) return;
    run_room_task(runtime_.spawn(
        [client = session_->client, p = std::move(*params)] { return backend::create_new_room(client, p); }));
}

void NewChatView::run_room_task(QCoro::Task<Result<std::string>> task) {
    busy_ = true;
    set_error(std::nullopt);
    emit busyChanged();
    // canCreate depends on busy_ but is notified by formChanged, while createLabel follows
    // busyChanged; both signals are needed here and in apply_room_result.
    emit formChanged();
    // Dropped with the dialog; the join or creation itself still runs to its end.
    view_task(this, [this, task = std::move(task)]() mutable -> ViewCoroutine {
        Result<std::string> result = std::unexpected(Error("нет ответа"));
        try {
            result = co_await std::move(task);
        } catch (const std::exception& e) {
            // Turns the exception into an ordinary error, so apply_room_result still runs and
            // busy_ does not stay set.
            result = std::unexpected(Error(e.what()));
        }
        apply_room_result(std::move(result));
    });
}

void NewChatView::apply_room_result(Result<std::string> result) {
    // The state is settled before openRoom is emitted, because its receiver may drop the dialog;
    // nothing is touched after that signal.
    busy_ = false;
    emit busyChanged();
    emit formChanged();
    if (result) {
        emit openRoom(qs(*result));
        return;
    }
    set_error(result.error().display());
}

void NewChatView::set_error(std::optional<std::string> error) {
    if (error == error_) return;
    error_ = std::move(error);
    emit errorChanged();
}

void NewChatView::set_name(const QString& text) {
    if (text == name_) return;
    name_ = text;
    emit formChanged();
}

void NewChatView::set_topic(const QString& text) {
    if (text == topic_) return;
    topic_ = text;
    emit formChanged();
}

void NewChatView::set_address(const QString& text) {
    if (text == address_) return;
    address_ = text;
    emit formChanged();
}

void NewChatView::choose_visibility(bool public_room) {
    is_public_ = public_room;
    // Public rooms are usually read by people without keys.
    if (public_room) encrypted_ = false;
    emit formChanged();
}

void NewChatView::toggle_encryption() {
    encrypted_ = !encrypted_;
    emit formChanged();
}

QString NewChatView::encryption_hint() const {
    return is_public_ ? QStringLiteral("Для публичных комнат обычно не нужно. Отключить потом нельзя.")
                      : QStringLiteral("Рекомендуется. Отключить после создания нельзя.");
}

// Uses the same trimmed name as room_params, so a name of spaces alone keeps creation disabled.
bool NewChatView::can_create() const { return !busy_ && !people::trimmed(name_.toStdString()).empty(); }

QString NewChatView::create_label() const {
    return busy_ ? QStringLiteral("Создаём…") : QStringLiteral("Создать комнату");
}

QString NewChatView::server_name() const { return qs(server_of(session_ ? session_->user_id : std::string())); }

void NewChatView::close() { emit closed(); }

}  // namespace kivo::ui::new_chat
