/*
 * Holds the state of a poll being written and sends it once it is valid. Edits to the question,
 * switches and answer rows all end in inputChanged, on which the changing QML properties depend.
 * create() checks can_create, freezes the input as a draft and sends it from a runtime job, then
 * either closes the dialog or shows the error.
 */
#include "ui/dialogs/poll/poll_composer.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/unicode.h"
#include "core/view_task.h"
#include "ui/components/qt_text.h"

namespace kivo::ui::dialogs {

PollComposer::PollComposer(Runtime runtime, std::shared_ptr<mx::Timeline> timeline, QObject* parent)
    : QObject(parent), runtime_(std::move(runtime)), timeline_(std::move(timeline)), options_(new PollOptions(this)) {
    // The two starting rows are added before the connection is made, so they cause no
    // inputChanged. on_question_enter relies on there being at least one row.
    options_->add();
    options_->add();
    connect(options_, &PollOptions::countChanged, this, &PollComposer::inputChanged);
}

void PollComposer::set_question(const QString& text) {
    if (text == question_) return;
    question_ = text;
    emit inputChanged();
}

bool PollComposer::question_too_long() const { return character_count(question_) > kMaxPollText; }

bool PollComposer::can_create() const {
    if (busy_ || !filled(question_) || question_too_long()) return false;
    const auto& rows = options_->rows();
    // Blank rows do not count but do not block either: "Yes", "No" and an empty third row make 2
    // filled answers, which is enough.
    const auto full = std::count_if(rows.begin(), rows.end(), [](const auto& r) { return filled(r.text); });
    if (full < 2) return false;
    return std::none_of(rows.begin(), rows.end(), [](const auto& r) { return character_count(r.text) > kMaxPollText; });
}

PollDraft PollComposer::draft() const {
    PollDraft out;
    out.question = unicode::trim_white_space(question_.toStdString());
    for (const auto& row : options_->rows())
        if (filled(row.text)) out.answers.push_back(unicode::trim_white_space(row.text.toStdString()));
    // Counted after blank rows are left out: four rows with three filled allow 3 selections when
    // multiple_ is set, otherwise 1.
    out.max_selections = multiple_ ? out.answers.size() : 1;
    out.kind = hide_results_ ? backend::PollKind::Undisclosed : backend::PollKind::Disclosed;
    return out;
}

void PollComposer::set_option_text(int id, const QString& text) {
    // Ids arrive from QML as signed numbers; a negative one would turn into a large valid-looking
    // id in the cast, and 0 is what add() returns when no row was made.
    if (id <= 0) return;
    options_->set_text(static_cast<std::uint32_t>(id), text);
    emit inputChanged();
}

void PollComposer::add_option(bool focus) {
    const auto id = options_->add();
    // An id of 0 means no row was added, so there is nothing to focus. inputChanged is not emitted
    // here because it follows from countChanged.
    if (id != 0 && focus) emit focusOption(static_cast<int>(id));
}

void PollComposer::remove_option(int id) {
    if (id > 0) options_->remove(static_cast<std::uint32_t>(id));
}

void PollComposer::on_option_enter(int id) {
    if (id <= 0) return;
    const int at = options_->position(static_cast<std::uint32_t>(id));
    if (at < 0) return;
    const auto& rows = options_->rows();
    // With two rows, Enter in the row at 0 moves to 1. At 1 the test 2 < 2 fails, so this is the
    // last row, and a new one is added only if it has text.
    if (at + 1 < options_->count()) {
        emit focusOption(static_cast<int>(rows[static_cast<std::size_t>(at) + 1].id));
        return;
    }
    if (filled(rows[static_cast<std::size_t>(at)].text)) add_option(true);
}

void PollComposer::on_question_enter() { emit focusOption(static_cast<int>(options_->rows().front().id)); }

void PollComposer::toggle_multiple() {
    multiple_ = !multiple_;
    emit inputChanged();
}

void PollComposer::toggle_hide_results() {
    hide_results_ = !hide_results_;
    emit inputChanged();
}

void PollComposer::create() {
    if (!can_create()) return;
    // The draft is taken before the task starts, so later edits do not alter what is sent. Setting
    // busy_ makes can_create false and so stops a second send.
    PollDraft poll = draft();
    busy_ = true;
    error_.clear();
    emit inputChanged();
    view_task(this, [this, timeline = timeline_, poll = std::move(poll)]() -> ViewCoroutine {
        Result<void> result;
        try {
            // The job copies the timeline pointer and the draft, so it does not reach into the
            // composer from the runtime.
            auto job = [timeline, poll] {
                return backend::send_poll(timeline, poll.question, poll.answers, poll.max_selections, poll.kind);
            };
            auto task = runtime_.spawn(std::move(job));
            result = co_await std::move(task);
        } catch (const std::exception& e) {
            result = fail(e.what());
        }
        // Cleared on success and failure alike before inputChanged, which makes QML read canCreate
        // again. After a failure the texts are kept and the poll can be sent again.
        busy_ = false;
        if (!result) error_ = qs(kPollFailed + result.error().display());
        emit inputChanged();
        // Emitted last, since the receiver may drop the composer.
        if (result) emit closed();
    });
}

void PollComposer::close() { emit closed(); }

}  // namespace kivo::ui::dialogs
