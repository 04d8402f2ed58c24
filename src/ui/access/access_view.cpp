/*
 * Runs the view where a room's roles and permissions are inspected, edited and saved. A background
 * load fills a local table; user actions edit that table, and a save sends the difference as one
 * request and then loads again. Every visible change goes through the changed signal, which
 * rebuilds five list models from the table, the selection, the open menu row and the search text.
 * Some actions check the flags in those rows as last drawn, so state must not change without that
 * signal. A save that would raise others to the user's level or lower the user's own waits for a
 * confirmation first.
 */
#include "ui/access/access_view.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "backend/room_settings.h"
#include "core/outside_text.h"
#include "core/result_task.h"
#include "matrix/client/room.h"
#include "media/media_ref.h"
#include "ui/components/media_image_provider.h"

namespace kivo::ui::access {

namespace {

using LoadResult = Result<std::optional<roles::PowerLevelContext>>;

// Starts `job` on the run time and hands its outcome to `done` on the UI thread, unless the view is
// gone by then; a failed task counts as an error.
template <class T, class Job, class Done>
void run_detached(Runtime runtime, std::weak_ptr<AccessView*> view, Job job, Done done) {
    // The lambda captures nothing and takes everything by value, because a coroutine keeps its
    // parameters in its own frame. Captures would belong to the lambda object, which is gone once
    // run_detached returns, while the coroutine may still be suspended.
    auto task = [](Runtime rt, std::weak_ptr<AccessView*> weak, Job work, Done finish) -> QCoro::Task<void> {
        // A placeholder, since a result must hold something; either the awaited outcome or the
        // caught exception replaces it.
        Result<T> outcome = fail("");
        try {
            auto spawned = rt.spawn(std::move(work));
            outcome = co_await std::move(spawned);
        } catch (const std::exception& e) {
            outcome = fail(Error(e.what()));
        }
        // The view owns the shared pointer behind this weak one, so the lock fails once the view
        // is destroyed. The two dereferences lead from the shared pointer to the stored view
        // pointer and then to the view.
        if (auto alive = weak.lock()) finish(**alive, std::move(outcome));
    };
    // The backend run finishes even when the view goes; only its result is then dropped.
    (void)task(std::move(runtime), std::move(view), std::move(job), std::move(done));
}

}  // namespace

AccessView::AccessView(Runtime runtime, std::shared_ptr<mx::Room> room, Tab tab, QObject* parent)
    : AccessView(std::move(runtime), std::move(room), tab, AccessRoom{}, parent) {}

// The strings given to each model are the keys of the maps that refresh_models builds, so the two
// places must change together. The models are children of this object and Qt deletes them with it.
// The signal is connected before load() so that the first answer already fills the lists.
AccessView::AccessView(Runtime runtime, std::shared_ptr<mx::Room> room, Tab tab, AccessRoom about, QObject* parent)
    : QObject(parent),
      runtime_(std::move(runtime)),
      room_(std::move(room)),
      about_(std::move(about)),
      tab_(tab),
      permissions_(new RowListModel({"heading", "title", "label", "hint", "likeMessages", "colour", "reach", "pending",
                                     "locked", "clickable", "row"},
                                    this)),
      roles_(new RowListModel(
          {"roleId", "name", "colour", "status", "locked", "movable", "upEnabled", "downEnabled", "selected"}, this)),
      menu_(new RowListModel({"roleId", "label", "checked"}, this)),
      role_members_(new RowListModel({"userId", "name", "avatar", "canUnassign"}, this)),
      candidates_(new RowListModel({"userId", "name", "avatar", "current"}, this)),
      self_(std::make_shared<AccessView*>(this)) {
    // Every state change redraws: the lists follow the table before QML reads them.
    connect(this, &AccessView::changed, this, &AccessView::refresh_models);
    load();
}

AccessView::~AccessView() = default;

// The job holds its own reference to the room and can outlive the view. The current table stays on
// screen until the answer comes, since nothing is cleared here.
void AccessView::load() {
    const std::uint64_t sequence = ++load_sequence_;
    auto job = [room = room_] { return backend::load_roles(room); };
    run_detached<std::optional<roles::PowerLevelContext>>(
        runtime_, self_, std::move(job), [sequence](AccessView& view, LoadResult result) {
            // Two loads can cross: only the newest one's answer may replace the table.
            if (sequence != view.load_sequence_) return;
            // The table shown now comes from other contents: a save built on the old ones, and
            // the error about it, no longer apply.
            view.parked_save_.reset();
            view.error_.reset();
            // A failed reload leaves an existing table in place. body_text shows the load error
            // only when there is no table at all.
            if (!result) {
                view.load_state_ = Load::Failed;
                view.load_error_ = "Не удалось загрузить роли: " + result.error().display();
            } else if (!*result) {
                // Success without a context means the user is not in the room, so a table from an
                // earlier load goes away.
                view.load_state_ = Load::NotMember;
                view.table_.reset();
            } else {
                view.load_state_ = Load::Loaded;
                view.load_error_.clear();
                // The table is built afresh from the loaded context, so edits that were not saved
                // are dropped.
                view.table_.emplace(std::move(**result));
            }
            emit view.changed();
        });
}

// Runs the change on a copy, so a refused edit leaves the table untouched and only sets the error.
// Success replaces the whole table: pointers to its roles become invalid, and a parked save is
// dropped because it describes the earlier contents. Callers therefore copy a role's id before
// they call this. Without a table the change is not run.
void AccessView::edit(const Edit& change) {
    if (!table_) return;
    roles::RoleTable copy = *table_;
    if (auto done = change(copy); !done) {
        error_ = std::string(roles::message(done.error()));
    } else {
        table_ = std::move(copy);
        error_.reset();
        parked_save_.reset();
    }
    emit changed();
}

// Closes the menu and drops the error and the pending confirmation, which belong to the tab being
// left. Edits in the table stay, as both tabs work on the same one.
void AccessView::select_tab(Tab tab) {
    tab_ = tab;
    menu_row_ = -1;
    error_.reset();
    parked_save_.reset();
    emit changed();
}

void AccessView::reset_edits() {
    if (table_) table_.emplace(table_->context);
    parked_save_.reset();
    error_.reset();
    emit changed();
}

// Building the request also validates the table; a refusal is shown as the error and nothing is
// sent. The false lets save stop for a confirmation.
void AccessView::request_save() {
    if (!table_) return;
    auto request = table_->build_save_request();
    if (!request) {
        error_ = std::string(roles::message(request.error()));
        emit changed();
        return;
    }
    save(std::move(*request), false);
}

// Sends a copy and keeps the parked request, so after a failed save the confirmation is still
// there and can be repeated. on_saved clears it on success.
void AccessView::confirm_save() {
    if (!parked_save_) return;
    save(*parked_save_, true);
}

void AccessView::cancel_save() {
    parked_save_.reset();
    emit changed();
}

void AccessView::close() { emit closed(); }

// Does nothing when the request carries neither part or another save is running. An unconfirmed
// request with consequences the user cannot undo is parked instead of sent; confirmation() words
// the question, and confirm_save comes back with confirmed set.
void AccessView::save(roles::PowerLevelSaveRequest request, bool confirmed) {
    if ((!request.power_levels && !request.role_tags) || saving_) return;
    if (!confirmed && (!request.raised_users.empty() || request.lowers_own_level)) {
        parked_save_ = std::move(request);
        emit changed();
        return;
    }
    // Set before the job starts, so a second save is refused and the redraw below disables the
    // rows. on_saved clears it on both outcomes.
    saving_ = true;
    error_.reset();
    // The tab is fixed now because the user may switch while the save runs; the notice has to name
    // what was saved.
    const Tab tab = tab_;
    auto job = [room = room_, request = std::move(request)] { return backend::save_power_levels(room, request); };
    run_detached<void>(runtime_, self_, std::move(job), [tab](AccessView& view, Result<void> result) {
        view.on_saved(tab, result ? std::nullopt : std::optional<std::string>(result.error().display()));
    });
    emit changed();
}

// A missing failure text means success. On failure the edits and any parked request stay for
// another try. On success load() fetches the room's state again, so later edits start from that
// and not from the local table.
void AccessView::on_saved(Tab tab, std::optional<std::string> failure) {
    saving_ = false;
    if (failure) {
        error_ = "Не удалось сохранить: " + *failure;
        emit changed();
        return;
    }
    parked_save_.reset();
    notice_ = tab == Tab::Roles ? "Роли сохранены" : "Права сохранены";
    emit saved();
    load();
    emit changed();
}

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

QString avatar_source(const std::optional<std::string>& url) {
    if (!url || url->empty()) return {};
    media::MediaRef ref;
    ref.source.uri = *url;
    return media_image_url(ref, MediaImageBucket::Avatar);
}

// Swatch numbers are one higher than positions here, because swatch 0 stands for no colour: swatch
// 3 is "#E2A336". Both editor() and set_role_color rely on this shift.
constexpr std::array<const char*, 8> kColorPresets = {"#E5484D", "#F76B15", "#E2A336", "#46A758",
                                                      "#12A594", "#0090FF", "#6E56CF", "#D6409F"};
// The default role lists up to 8 members and other roles up to 200; editor() reports the remainder
// as "more".
constexpr int kDefaultRoleRows = 8;
constexpr int kRoleRows = 200;
constexpr int kCandidates = 5;
constexpr int kSummaryLines = 4;

// Flattens the groups in order. A row's position here equals the "row" number that refresh_models
// gives it, and menu_row_ is an index into this list, so both must walk the groups the same way.
std::vector<roles::PermissionRow> catalogue_rows() {
    std::vector<roles::PermissionRow> rows;
    for (auto& group : roles::permission_groups())
        for (auto& row : group.rows) rows.push_back(std::move(row));
    return rows;
}

// Picks the Russian plural by the last digit, with 11 to 14 as exceptions: 21 takes the first
// form, 22 the second, while 5, 11 and 112 take the third.
QString member_count_label(std::size_t count) {
    if (count == 0) return QStringLiteral("никого");
    const auto ten = count % 10;
    const auto hundred = count % 100;
    const char* word = ten == 1 && hundred != 11                                ? "участник"
                       : ten >= 2 && ten <= 4 && (hundred < 12 || hundred > 14) ? "участника"
                                                                                : "участников";
    return QString::number(count) + QChar(' ') + QString::fromUtf8(word);
}

}  // namespace

// The creator is recognised by having no numeric level at all. The checks below that accept an
// empty own level rely on the same convention.
bool AccessView::is_creator() const {
    return table_ && !table_->context.user_level(table_->context.own_user_id).has_value();
}

// A level equal to the required one is enough to edit, and a creator, having no level, is not
// read-only. Without a table this is false, so can_manage_roles has to test for the table itself.
bool AccessView::read_only() const {
    if (!table_) return false;
    const auto own = table_->context.user_level(table_->context.own_user_id);
    return own && *own < table_->context.state_event_level("m.room.power_levels");
}

bool AccessView::can_manage_roles() const { return table_ && !read_only(); }

// Names and colours live in a separate state event with its own required level. With level 50,
// where power levels need 50 and the tags need 100, the user can manage roles but not rename them.
bool AccessView::can_edit_names_and_colours(const roles::Role& role) const {
    if (!can_manage_roles() || role.above_me || saving_) return false;
    const auto own = table_->context.user_level(table_->context.own_user_id);
    return !own || *own >= table_->context.state_event_level("in.cinny.room.power_level_tags");
}

// The text shown in place of the lists; it is empty as soon as there is a table, whatever the load
// state says.
QString AccessView::body_text() const {
    if (table_) return {};
    switch (load_state_) {
        case Load::Loading: return QStringLiteral("Загрузка…");
        case Load::Failed: return load_error();
        case Load::NotMember:
        case Load::Loaded: break;
    }
    return tab_ == Tab::Roles ? QStringLiteral("Роли видно только в комнатах, где вы состоите.")
                              : QStringLiteral("Права видно только в комнатах, где вы состоите.");
}

// Builds a complete save request on each call to find out. A table that cannot be saved counts as
// having no changes, which is why show_footer also looks at the error.
bool AccessView::has_changes() const {
    if (!table_) return false;
    auto request = table_->build_save_request();
    return request && (request->power_levels || request->role_tags);
}

// The error of the last action comes first. Otherwise the current table is validated, so a state
// that cannot be saved is explained before the user tries to save it.
QString AccessView::error_line() const {
    if (error_) return qs(*error_);
    if (!table_) return {};
    if (auto request = table_->build_save_request(); !request) return qs(std::string(roles::message(request.error())));
    return {};
}

bool AccessView::show_footer() const {
    if (!table_ || read_only()) return false;
    return !error_line().isEmpty() || parked_save_ || has_changes();
}

// One line per pending permission, in catalogue order, as "label: old → new". The old role is
// looked up in a second table made from the same context without edits, so its label comes from
// the names before editing.
QStringList AccessView::summary() const {
    QStringList lines;
    if (!table_ || tab_ != Tab::Permissions || !has_changes()) return lines;
    const roles::RoleTable unedited(table_->context);
    for (const auto& row : catalogue_rows()) {
        if (!table_->pending_permissions.contains(row.key)) continue;
        lines << qs(row.label + ": " + roles::role_reach_label(unedited.permission_role(row.key), unedited) + " → " +
                    roles::role_reach_label(table_->permission_role(row.key), *table_));
    }
    return lines;
}

// Counts the lines beyond the first four: six lines give 2, three give 0.
int AccessView::summary_more() const { return std::max(0, static_cast<int>(summary().size()) - kSummaryLines); }

// Both warnings can appear together. The verb is singular for one name and plural for more.
QStringList AccessView::confirmation() const {
    QStringList paragraphs;
    if (!parked_save_) return paragraphs;
    if (parked_save_->lowers_own_level)
        paragraphs << QStringLiteral(
            "Вы понижаете свою роль. Вернуть её сами вы не сможете — только тот, у кого роль выше.");
    if (!parked_save_->raised_users.empty()) {
        const auto names = roles::member_display_names(parked_save_->raised_users, member_names());
        QStringList joined;
        for (const auto& name : names) joined << qs(name);
        paragraphs << joined.join(QStringLiteral(", ")) +
                          (names.size() == 1 ? QStringLiteral(" получит") : QStringLiteral(" получат")) +
                          QStringLiteral(" роль не ниже вашей. Понизить или исключить их потом вы не сможете.");
    }
    return paragraphs;
}

// Names come from the member list given to the view, so a creator who is not in it adds nothing to
// the line.
QString AccessView::owners_line() const {
    if (!table_ || table_->context.creators.empty()) return {};
    QString line = QStringLiteral("создатель комнаты");
    for (const auto& m : about_.members)
        if (table_->context.creators.contains(m.user_id)) line += QStringLiteral(" · ") + qs(m.display_name);
    return line;
}

std::vector<roles::MemberName> AccessView::member_names() const {
    std::vector<roles::MemberName> names;
    names.reserve(about_.members.size());
    for (const auto& m : about_.members) names.push_back({m.user_id, m.display_name});
    return names;
}

// Needs a table, which it does not check. The pointers lead into about_.members and hold only
// while that list is unchanged.
std::vector<const AccessMember*> AccessView::members_of(const std::string& role_id) const {
    std::vector<const AccessMember*> out;
    for (const auto& m : about_.members)
        if (table_->role_of_member(m.user_id) == role_id) out.push_back(&m);
    return out;
}

// Null without a table or a selection. The selection is kept as an id because roles are replaced
// on each edit; the pointer returned must not be used after one.
const roles::Role* AccessView::selected() const {
    return table_ && selected_role_ ? table_->find_role(*selected_role_) : nullptr;
}

QVariantMap AccessView::editor() const {
    const roles::Role* role = selected();
    if (!role) return {};
    const auto& list = table_->roles;
    // The position is needed to find the next role in the list, which the deletion text names as
    // the one that takes over the members.
    const auto at = std::find_if(list.begin(), list.end(), [&](const roles::Role& r) { return r.id == role->id; });
    const bool is_default = table_->default_role_id() == role->id;
    const bool can_edit = can_manage_roles() && !role->above_me && !saving_;
    const auto own = table_->context.user_level(table_->context.own_user_id);
    const auto count = static_cast<int>(members_of(role->id).size());
    const int limit = is_default ? kDefaultRoleRows : kRoleRows;
    // -1 means a colour outside the presets, 0 no colour, and 1 to 8 a preset. The comparison is
    // on exact text.
    int swatch = -1;
    if (!role->color) swatch = 0;
    for (std::size_t k = 0; k < kColorPresets.size(); ++k)
        if (role->color == kColorPresets[k]) swatch = static_cast<int>(k) + 1;
    const auto heir = std::next(at) == list.end() ? std::string("по умолчанию")
                                                  : unicode::isolate_outside_text(std::next(at)->display_name());
    return {
        {"roleId", qs(role->id)},
        {"aboveMe", role->above_me},
        {"canManage", can_manage_roles()},
        {"canEdit", can_edit},
        {"canEditNames", can_edit_names_and_colours(*role)},
        {"tagsNotice",
         can_manage_roles() && own && *own < table_->context.state_event_level("in.cinny.room.power_level_tags")},
        {"name", qs(role->name)},
        {"placeholder", qs(role->display_name())},
        {"swatch", swatch},
        {"emptyText", count > 0    ? QString()
                      : is_default ? QStringLiteral("Все, кому не назначена другая роль.")
                                   : QStringLiteral("В этой роли пока никого.")},
        {"more", std::max(0, count - limit)},
        {"canDelete", can_manage_roles() && !role->is_standard && !is_default && !role->at_or_above_me && !saving_},
        {"heir", QStringLiteral("Участники перейдут в «") + qs(heir) + QStringLiteral("».")},
    };
}

// Collects all rows first and then replaces each model once, so without a table every list becomes
// empty. It runs on the changed signal and must not emit it, or it would call itself without end.
void AccessView::refresh_models() {
    std::vector<QVariantMap> perm_rows;
    std::vector<QVariantMap> role_rows;
    std::vector<QVariantMap> menu_rows;
    std::vector<QVariantMap> member_rows;
    std::vector<QVariantMap> candidate_rows;
    if (table_) {
        const bool ro = read_only();
        const bool creator = is_creator();
        const auto own = table_->context.user_level(table_->context.own_user_id);
        // Counts permission rows and skips headings, which carry -1. If the first group has three
        // rows, the first row of the second group gets 3, its position in catalogue_rows.
        int index = 0;
        for (const auto& group : roles::permission_groups()) {
            perm_rows.push_back({{"heading", true}, {"title", qs(group.title)}, {"row", -1}});
            for (const auto& row : group.rows) {
                const bool like_messages = about_.encrypted && row.follows_messages;
                const auto role_id = roles::effective_permission_role(about_.encrypted, row.key, *table_);
                const roles::Role* role = role_id ? table_->find_role(*role_id) : nullptr;
                // Marks a single permission whose required level is above the user's. It stays off
                // when the whole view is read-only, as no row is clickable then, and for a
                // creator.
                const bool locked = !ro && !creator && own && *own < table_->context.required_level(row.key);
                perm_rows.push_back({
                    {"heading", false},
                    {"label", qs(row.label)},
                    {"hint", like_messages ? QString() : qs(row.hint.value_or(""))},
                    {"likeMessages", like_messages},
                    {"colour", role ? qs(roles::checked_color(role->color).value_or("")) : QString()},
                    {"reach", qs(roles::role_reach_label(role ? role_id : std::nullopt, *table_))},
                    {"pending", roles::permission_is_pending(*table_, row.key)},
                    {"locked", locked},
                    {"clickable", !ro && !locked && !saving_},
                    {"row", index++},
                });
            }
        }
        const bool manage = can_manage_roles();
        const auto default_id = table_->default_role_id();
        const auto& list = table_->roles;
        // A role can change places only if it is neither standard nor at or above the user's own
        // rank.
        auto free = [&](std::size_t i) { return !list[i].is_standard && !list[i].at_or_above_me; };
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto& r = list[i];
            QStringList status{member_count_label(members_of(r.id).size())};
            if (default_id == r.id) status << QStringLiteral("по умолчанию");
            if (table_->is_read_only_role(r.id)) status << QStringLiteral("только чтение");
            // The neighbour in the direction of the move must be free as well, so a role cannot
            // pass a fixed or higher one. The index tests come first and keep i - 1 and i + 1
            // inside the list at its ends.
            const bool movable = manage && free(i) && !saving_;
            role_rows.push_back({
                {"roleId", qs(r.id)},
                {"name", qs(r.display_name())},
                {"colour", qs(roles::checked_color(r.color).value_or(""))},
                {"status", status.join(QStringLiteral(" · "))},
                {"locked", r.above_me},
                {"movable", movable},
                {"upEnabled", movable && i > 0 && free(i - 1)},
                {"downEnabled", movable && i + 1 < list.size() && free(i + 1)},
                {"selected", selected_role_ == r.id},
            });
        }
        const auto rows = catalogue_rows();
        // A closed menu has row -1 and leaves the list empty. Roles above the user are left out of
        // the choices.
        if (menu_row_ >= 0 && menu_row_ < static_cast<int>(rows.size())) {
            const auto& key = rows[static_cast<std::size_t>(menu_row_)].key;
            const auto current = roles::effective_permission_role(about_.encrypted, key, *table_);
            for (const auto& r : list) {
                if (r.above_me) continue;
                menu_rows.push_back({{"roleId", qs(r.id)},
                                     {"label", qs(roles::role_reach_label(r.id, *table_))},
                                     {"checked", current == r.id}});
            }
        }
        if (const roles::Role* role = selected()) {
            const bool is_default = default_id == role->id;
            const auto members = members_of(role->id);
            // Must match the limit in editor(), or the "more" count would not fit the rows shown.
            const std::size_t limit = is_default ? kDefaultRoleRows : kRoleRows;
            for (std::size_t i = 0; i < members.size() && i < limit; ++i) {
                const auto& m = *members[i];
                const bool own_row = m.user_id == table_->context.own_user_id;
                member_rows.push_back({
                    {"userId", qs(m.user_id)},
                    {"name", qs(own_row ? m.display_name + " (вы)" : m.display_name)},
                    {"avatar", avatar_source(m.avatar_url)},
                    {"canUnassign", manage && !is_default && !role->above_me && !saving_ &&
                                        table_->context.can_edit_member(m.user_id) && default_id.has_value()},
                });
            }
            // Trimmed and lower-cased before matching; a search of spaces alone offers nobody. The
            // loop stops at five candidates, taken in member order.
            const auto query = member_query_.trimmed().toLower().toStdString();
            if (!query.empty() && manage && !role->above_me && !saving_) {
                for (const auto& m : about_.members) {
                    if (static_cast<int>(candidate_rows.size()) == kCandidates) break;
                    if (!roles::member_candidate_filter(*table_, role->id, query, {m.user_id, m.display_name}))
                        continue;
                    const auto current = table_->role_of_member(m.user_id);
                    const roles::Role* now = current ? table_->find_role(*current) : nullptr;
                    candidate_rows.push_back({
                        {"userId", qs(m.user_id)},
                        {"name", qs(m.display_name)},
                        {"avatar", avatar_source(m.avatar_url)},
                        {"current", now ? QStringLiteral("сейчас: ") + qs(now->display_name()) : QString()},
                    });
                }
            }
        }
    }
    permissions_->replace(std::move(perm_rows));
    roles_->replace(std::move(role_rows));
    menu_->replace(std::move(menu_rows));
    role_members_->replace(std::move(member_rows));
    candidates_->replace(std::move(candidate_rows));
}

void AccessView::set_member_query(const QString& query) {
    if (query == member_query_) return;
    member_query_ = query;
    emit changed();
}

// The argument counts permissions without headings, while the model contains both, so the row is
// found by its "row" value and not by its index. Headings hold -1 and cannot match.
void AccessView::open_permission_menu(int row) {
    if (row < 0 || row >= permissions_->count()) return;
    // The row's flags as drawn: a locked or read-only row opens nothing.
    for (int i = 0; i < permissions_->count(); ++i) {
        const auto& r = permissions_->at(i);
        if (r.value("row").toInt() != row) continue;
        if (!r.value("clickable").toBool() || r.value("likeMessages").toBool()) return;
        menu_row_ = row;
        emit changed();
        return;
    }
}

void AccessView::close_permission_menu() {
    if (menu_row_ < 0) return;
    menu_row_ = -1;
    emit changed();
}

// The menu is closed before the edit, so the redraw that the edit triggers already shows it
// closed. The key is copied out first because it depends on the menu row.
void AccessView::permission_menu_item(const QString& role_id) {
    const auto rows = catalogue_rows();
    if (menu_row_ < 0 || menu_row_ >= static_cast<int>(rows.size())) return;
    const auto key = rows[static_cast<std::size_t>(menu_row_)].key;
    menu_row_ = -1;
    edit([&](roles::RoleTable& t) -> std::expected<void, roles::RoleEditError> {
        t.set_permission(key, role_id.toStdString());
        return {};
    });
}

void AccessView::reset_permissions() {
    edit([](roles::RoleTable& t) -> std::expected<void, roles::RoleEditError> {
        t.reset_permissions();
        return {};
    });
}

// Goes back one step at a time: an open menu takes the key press, and the next one closes the
// view.
void AccessView::escape() {
    if (menu_row_ >= 0) {
        close_permission_menu();
        return;
    }
    close();
}

// Choosing the selected role again closes its editor. The search text is cleared because it
// belonged to the role shown before.
void AccessView::toggle_role(const QString& role_id) {
    const auto id = role_id.toStdString();
    if (selected_role_ == id) {
        selected_role_.reset();
    } else {
        selected_role_ = id;
    }
    member_query_.clear();
    emit changed();
}

// The model holds one row per role in table order, so the row index is also the role's index: a
// step of -1 from index 3 asks for place 2. The enabled flags from the last redraw decide whether
// the move is allowed.
void AccessView::move_role(const QString& role_id, int step) {
    if (!table_ || saving_ || (step != -1 && step != 1)) return;
    const auto id = role_id.toStdString();
    for (int i = 0; i < roles_->count(); ++i) {
        const auto& row = roles_->at(i);
        if (row.value("roleId").toString() != role_id) continue;
        if (!row.value(step < 0 ? "upEnabled" : "downEnabled").toBool()) return;
        edit([&](roles::RoleTable& t) { return t.move_role(id, i + step); });
        return;
    }
}

void AccessView::create_role() {
    if (!can_manage_roles() || saving_) return;
    std::optional<std::string> made;
    edit([&](roles::RoleTable& t) -> std::expected<void, roles::RoleEditError> {
        auto id = t.add_role("Новая роль");
        if (!id) return std::unexpected(id.error());
        made = *id;
        return {};
    });
    // Filled only when the role was added. The edit has already redrawn without the new selection,
    // so a second signal is needed to open the new role's editor.
    if (made) {
        selected_role_ = made;
        member_query_.clear();
        emit changed();
    }
}

void AccessView::rename_role(const QString& name) {
    const roles::Role* role = selected();
    if (!role || !can_edit_names_and_colours(*role)) return;
    // The id is copied because role points into the table that edit replaces.
    const auto id = role->id;
    edit([&](roles::RoleTable& t) -> std::expected<void, roles::RoleEditError> {
        for (auto& r : t.roles)
            if (r.id == id) r.name = name.toStdString();
        return {};
    });
}

void AccessView::set_role_color(int swatch) {
    const roles::Role* role = selected();
    if (!role || !can_edit_names_and_colours(*role) || swatch < 0 || swatch > static_cast<int>(kColorPresets.size()))
        return;
    const auto id = role->id;
    std::optional<std::string> colour;
    // Swatch 1 takes the first preset. Swatch 0 leaves the value empty, which removes the colour.
    if (swatch > 0) colour = kColorPresets[static_cast<std::size_t>(swatch) - 1];
    edit([&](roles::RoleTable& t) -> std::expected<void, roles::RoleEditError> {
        t.set_role_color(id, colour);
        return {};
    });
}

// Leaving a role means being assigned to the default one, so nothing happens when the table has no
// default role.
void AccessView::unassign_member(const QString& user_id) {
    if (!table_ || saving_) return;
    const auto heir = table_->default_role_id();
    if (!heir) return;
    edit([&](roles::RoleTable& t) -> std::expected<void, roles::RoleEditError> {
        t.assign_member(user_id.toStdString(), *heir);
        return {};
    });
}

void AccessView::add_member_to_role(const QString& user_id) {
    const roles::Role* role = selected();
    if (!role || saving_) return;
    const auto id = role->id;
    // Cleared before the edit so that its redraw also removes the candidate list.
    member_query_.clear();
    edit([&](roles::RoleTable& t) -> std::expected<void, roles::RoleEditError> {
        t.assign_member(user_id.toStdString(), id);
        return {};
    });
}

void AccessView::delete_selected_role() {
    const roles::Role* role = selected();
    // Asks the same flag that the delete button shows, which keeps the conditions for deletion in
    // one place.
    if (!role || saving_ || !editor().value("canDelete").toBool()) return;
    const auto id = role->id;
    edit([&](roles::RoleTable& t) -> std::expected<void, roles::RoleEditError> {
        t.delete_role(id);
        return {};
    });
    // The selected id no longer names the role being edited, so the editor closes with a second
    // redraw.
    selected_role_.reset();
    emit changed();
}

}  // namespace kivo::ui::access
