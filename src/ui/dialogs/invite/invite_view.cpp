/*
 * Runs the invite dialog: it merges contacts, directory results and a typed Matrix ID into one
 * list, tracks who is chosen and sends the invitations. Free functions compute the rows and the
 * outcome of a send, while InviteView holds the state and signals changes. Changes to the query,
 * the search results or invitees_ go through refresh_rows, which rebuilds both list models. A send
 * sets busy_, and apply_send_result ends it by closing the dialog or by keeping the failed people
 * chosen.
 */
#include "ui/dialogs/invite/invite_view.h"

#include <algorithm>
#include <exception>

#include "backend/timeline.h"
#include "ui/components/qt_text.h"

namespace kivo::ui::invite {

using people::PersonRow;

namespace {

bool holds(const std::vector<Contact>& list, const std::string& user_id) {
    return std::any_of(list.begin(), list.end(), [&](const Contact& c) { return c.user_id == user_id; });
}

// The pointer refers into the list and is valid only until that vector changes; null means not
// found.
const Contact* find_contact(const std::vector<Contact>& list, const std::string& user_id) {
    const auto it = std::find_if(list.begin(), list.end(), [&](const Contact& c) { return c.user_id == user_id; });
    return it == list.end() ? nullptr : &*it;
}

// Every invitation counts as failed for the same reason: the room or the run time was not there.
std::vector<backend::InviteFailure> all_failed(const std::vector<std::string>& ids, const std::string& why) {
    std::vector<backend::InviteFailure> out;
    for (const auto& id : ids) out.push_back({id, why});
    return out;
}

// Parameters are taken by value because a coroutine can outlive its caller's arguments. A room
// that can't be found yields one failure per id, so the caller handles it like refused
// invitations.
QCoro::Task<std::vector<backend::InviteFailure>> invite_into(std::shared_ptr<mx::Client> client, std::string room_id,
                                                             std::vector<std::string> ids) {
    auto room = backend::find_room(*client, room_id);
    if (!room) co_return all_failed(ids, room.error().display());
    co_return co_await backend::invite_user(*room, std::move(ids));
}

// A missing room counts as no permission instead of raising an error.
QCoro::Task<bool> may_invite_into(std::shared_ptr<mx::Client> client, std::string room_id) {
    auto room = backend::find_room(*client, room_id);
    if (!room) co_return false;
    co_return co_await backend::can_invite_users(*room);
}

}  // namespace

// Rows are collected in order of priority, and the first entry for a user id wins. Membership and
// choice are marked in a later pass, so they apply alike to rows from every source.
std::vector<PersonRow> result_rows(const std::string& query, const std::vector<Contact>& contacts,
                                   const std::vector<Contact>& results, const std::set<std::string>& member_ids,
                                   const std::vector<Contact>& invitees, const std::string& own_id) {
    const std::string ql = people::lower(query);
    // Starting with the own id makes add() drop it from any source, even when it is typed in full.
    std::set<std::string> seen{own_id};
    std::vector<PersonRow> rows;
    const auto add = [&](const Contact& person, std::string mark) {
        if (!seen.insert(person.user_id).second) return;
        rows.push_back({person, std::move(mark)});
    };
    if (people::is_full_matrix_id(query)) {
        // A known person is preferred over a bare id, as that entry carries the real name. The
        // lookup compares the query exactly, without lowering its case.
        const Contact* known = find_contact(contacts, query);
        if (!known) known = find_contact(results, query);
        if (known) {
            add(*known, {});
        } else {
            Contact typed;
            typed.user_id = query;
            std::string_view rest(query);
            while (!rest.empty() && rest.front() == '@') rest.remove_prefix(1);
            typed.name = std::string(rest.substr(0, rest.find(':')));
            typed.rank = 3;
            add(typed, kTypedMark);
        }
    }
    if (ql.empty()) {
        // With no query just the first kContactRows contacts are offered; a search below goes
        // through all of them.
        for (std::size_t i = 0; i < contacts.size() && i < kContactRows; ++i) add(contacts[i], {});
    } else {
        for (const auto& c : contacts)
            if (people::lower(c.name).find(ql) != std::string::npos ||
                people::lower(c.user_id).find(ql) != std::string::npos)
                add(c, {});
        // Directory results are not matched against the query again, so a hit whose name and id
        // don't contain the text still appears.
        for (const auto& r : results) add(r, {});
    }
    for (auto& row : rows) {
        row.is_member = member_ids.contains(row.person.user_id);
        // Replaces kTypedMark too: a typed id that is already in the room is shown as a member.
        if (row.is_member) row.mark = kMemberMark;
        row.chosen = holds(invitees, row.person.user_id);
    }
    // The partition must be stable to keep the priority order within non-members and within
    // members.
    std::stable_partition(rows.begin(), rows.end(), [](const PersonRow& r) { return !r.is_member; });
    return rows;
}

// Pairs failures with people by user id and keeps the order of invitees. No failures gives an
// empty list and an empty error.
SendOutcome send_outcome(const std::vector<Contact>& invitees, const std::vector<backend::InviteFailure>& failures) {
    SendOutcome out;
    if (failures.empty()) return out;
    for (const auto& person : invitees) {
        const bool failed = std::any_of(failures.begin(), failures.end(),
                                        [&](const backend::InviteFailure& f) { return f.user_id == person.user_id; });
        if (failed) out.invitees.push_back(person);
    }
    const std::size_t sent = invitees.size();
    // The count of sent invitations appears only after a partial success: 3 chosen and 1 failed
    // starts with "Отправлено: 2. ", while 3 of 3 failed goes straight to the failures.
    if (failures.size() < sent) out.error = "Отправлено: " + std::to_string(sent - failures.size()) + ". ";
    out.error += "Не удалось пригласить — ";
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i > 0) out.error += "; ";
        out.error += failures[i].user_id + ": " + failures[i].error;
    }
    return out;
}

// search_ is built from the members runtime_, session_ and options_, not the moved-from
// parameters, so these must stay declared before it. Its callback uses rows_ and chips_, which are
// initialised later, so it must not run during construction.
InviteView::InviteView(Runtime runtime, std::shared_ptr<session::ActiveSession> session, InviteRequest request,
                       std::vector<Contact> contacts, Options options, QObject* parent)
    : QObject(parent),
      runtime_(std::move(runtime)),
      session_(std::move(session)),
      request_(std::move(request)),
      options_(options),
      contacts_(std::move(contacts)),
      search_(runtime_, session_ ? session_->client : nullptr, options_.search_delay, [this] { refresh_rows(); }),
      rows_(new people::PersonListModel(this)),
      chips_(new people::PersonListModel(this)) {
    refresh_rows();
    // Asked once; the answer is dropped with the dialog.
    auto asking = runtime_.spawn(
        [client = session_->client, id = request_.room_id] { return may_invite_into(client, id); });
    view_task(this, [this, asking = std::move(asking)]() mutable -> ViewCoroutine {
        bool yes = false;
        try {
            yes = co_await std::move(asking);
        } catch (const std::exception&) {
            // A check that never answered counts as no.
        }
        // may_invite_ leaves Pending here and is not changed again.
        may_invite_ = yes ? Permission::Yes : Permission::No;
        emit stateChanged();
    });
}

void InviteView::set_query(const QString& text) {
    if (text == query_) return;
    query_ = text;
    emit queryChanged();
    const std::string q = people::trimmed(query_.toStdString());
    // Below two characters the directory is not asked and old results are cleared, but
    // refresh_rows still filters the contacts. Spaces don't count: " a " is one character.
    if (people::char_count(q) < 2) {
        search_.clear();
        refresh_rows();
        return;
    }
    search_.search(q);
    refresh_rows();
}

void InviteView::refresh_rows() {
    rows_->set_rows(result_rows(people::trimmed(query_.toStdString()), contacts_, search_.results(),
                                request_.member_ids, invitees_, session_ ? session_->user_id : std::string()));
    std::vector<PersonRow> chips;
    // Chips mirror invitees_ one to one, which lets toggle_chip use a chip's place as an index
    // into that vector.
    for (const auto& person : invitees_) chips.push_back({person});
    chips_->set_rows(std::move(chips));
}

void InviteView::submit() {
    for (const auto& row : rows_->rows()) {
        if (row.is_member) continue;
        // The return must follow directly: toggling rebuilds the rows this loop is walking over.
        toggle_invitee(row.person);
        return;
    }
}

void InviteView::toggle_row(int row) {
    if (row < 0 || row >= rows_->rowCount()) return;
    toggle_invitee(Contact(rows_->row(static_cast<std::size_t>(row)).person));
}

void InviteView::toggle_chip(int chip) {
    if (chip < 0 || static_cast<std::size_t>(chip) >= invitees_.size()) return;
    // Passes a copy because toggle_invitee erases the matching element from this same vector.
    toggle_invitee(Contact(invitees_[static_cast<std::size_t>(chip)]));
}

void InviteView::toggle_invitee(const Contact& person) {
    // Members can't be chosen, whichever way the toggle was reached. For others, a second toggle
    // removes the person again; either way the old error is cleared.
    if (request_.member_ids.contains(person.user_id)) return;
    const auto it = std::find_if(invitees_.begin(), invitees_.end(),
                                 [&](const Contact& c) { return c.user_id == person.user_id; });
    if (it != invitees_.end()) invitees_.erase(it);
    else invitees_.push_back(person);
    set_error({});
    refresh_rows();
    emit stateChanged();
}

void InviteView::send_invites() {
    if (invitees_.empty() || busy_) return;
    busy_ = true;
    set_error({});
    emit stateChanged();
    std::vector<std::string> ids;
    for (const auto& person : invitees_) ids.push_back(person.user_id);
    // The invitations go out even when the dialog is closed meanwhile; only the answer is dropped.
    auto sending = runtime_.spawn(
        [client = session_->client, id = request_.room_id, ids] { return invite_into(client, id, ids); });
    // Keeps its own copy of ids so that an exception can be reported against exactly the people
    // this send was started for.
    view_task(this, [this, ids, sending = std::move(sending)]() mutable -> ViewCoroutine {
        std::vector<backend::InviteFailure> failures;
        try {
            failures = co_await std::move(sending);
        } catch (const std::exception& e) {
            // Nothing says who was invited: none of them counts as invited.
            failures = all_failed(ids, e.what());
        }
        apply_send_result(std::move(failures));
    });
}

void InviteView::apply_send_result(std::vector<backend::InviteFailure> failures) {
    busy_ = false;
    // Must be computed before invitees_ is replaced, since it filters the current choice.
    auto outcome = send_outcome(invitees_, failures);
    if (failures.empty()) {
        emit stateChanged();
        emit closed();
        return;
    }
    // Only the failed people remain, so pressing send again retries them without inviting the
    // others twice.
    invitees_ = std::move(outcome.invitees);
    set_error(std::move(outcome.error));
    refresh_rows();
    emit stateChanged();
}

void InviteView::close() { emit closed(); }

void InviteView::set_error(std::string error) {
    // Signals real changes only; clearing an error that is already empty emits nothing.
    if (error == error_) return;
    error_ = std::move(error);
    emit errorChanged();
}

QString InviteView::room_name() const { return qs(request_.room_name); }
QString InviteView::error() const { return qs(error_); }

QString InviteView::caption() const {
    return people::trimmed(query_.toStdString()).empty() ? QStringLiteral("Недавние контакты")
                                                         : QStringLiteral("Результаты");
}

QString InviteView::hint() const {
    return people::trimmed(query_.toStdString()).empty()
               ? QStringLiteral("Найдите человека по имени или введите полный Matrix ID:\u00a0")
               : QStringLiteral("Никого не нашли. Введите полный Matrix ID:\u00a0");
}

QString InviteView::send_label() const {
    if (busy_) return QStringLiteral("Приглашаем…");
    // The number appears from two people on: one gives "Пригласить", three give "Пригласить (3)".
    if (invitees_.size() < 2) return QStringLiteral("Пригласить");
    return QStringLiteral("Пригласить (%1)").arg(invitees_.size());
}

// Pending allows sending, so a slow permission check doesn't hold the user up; only a definite No
// disables the button.
bool InviteView::can_send() const { return !invitees_.empty() && !busy_ && may_invite_ != Permission::No; }

}  // namespace kivo::ui::invite
