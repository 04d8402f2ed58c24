#include "ui/access/access_view.h"

#include <exception>
#include <utility>

#include "backend/room_settings.h"
#include "core/result_task.h"
#include "matrix/client/room.h"

namespace kivo::ui::access {

namespace {

using LoadResult = Result<std::optional<roles::PowerLevelContext>>;

// Starts `job` on the run time and hands its outcome to `done` on the UI thread, unless the view is
// gone by then; a failed task counts as an error.
template <class T, class Job, class Done>
void run_detached(Runtime runtime, std::weak_ptr<AccessView*> view, Job job, Done done) {
    auto task = [](Runtime rt, std::weak_ptr<AccessView*> weak, Job work, Done finish) -> QCoro::Task<void> {
        Result<T> outcome = fail("");
        try {
            auto spawned = rt.spawn(std::move(work));
            outcome = co_await std::move(spawned);
        } catch (const std::exception& e) {
            outcome = fail(Error(e.what()));
        }
        if (auto alive = weak.lock()) finish(**alive, std::move(outcome));
    };
    // The backend run finishes even when the view goes; only its result is then dropped.
    (void)task(std::move(runtime), std::move(view), std::move(job), std::move(done));
}

}  // namespace

AccessView::AccessView(Runtime runtime, std::shared_ptr<mx::Room> room, Tab tab, QObject* parent)
    : QObject(parent),
      runtime_(std::move(runtime)),
      room_(std::move(room)),
      tab_(tab),
      self_(std::make_shared<AccessView*>(this)) {
    load();
}

AccessView::~AccessView() = default;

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
            if (!result) {
                view.load_state_ = Load::Failed;
                view.load_error_ = "Не удалось загрузить роли: " + result.error().display();
            } else if (!*result) {
                view.load_state_ = Load::NotMember;
                view.table_.reset();
            } else {
                view.load_state_ = Load::Loaded;
                view.load_error_.clear();
                view.table_.emplace(std::move(**result));
            }
            emit view.changed();
        });
}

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

void AccessView::select_tab(Tab tab) {
    tab_ = tab;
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

void AccessView::confirm_save() {
    if (!parked_save_) return;
    save(*parked_save_, true);
}

void AccessView::cancel_save() {
    parked_save_.reset();
    emit changed();
}

void AccessView::close() { emit closed(); }

void AccessView::save(roles::PowerLevelSaveRequest request, bool confirmed) {
    if ((!request.power_levels && !request.role_tags) || saving_) return;
    if (!confirmed && (!request.raised_users.empty() || request.lowers_own_level)) {
        parked_save_ = std::move(request);
        emit changed();
        return;
    }
    saving_ = true;
    error_.reset();
    const Tab tab = tab_;
    auto job = [room = room_, request = std::move(request)] { return backend::save_power_levels(room, request); };
    run_detached<void>(runtime_, self_, std::move(job), [tab](AccessView& view, Result<void> result) {
        view.on_saved(tab, result ? std::nullopt : std::optional<std::string>(result.error().display()));
    });
    emit changed();
}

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

}  // namespace kivo::ui::access
