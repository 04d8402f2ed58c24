/*
 * Backs one room's screen: it opens the room's timeline, feeds its batches into the list model,
 * and turns clicks and sends into backend calls. Jobs run on runtime_ and capture values rather
 * than the view; a coroutine of the view awaits each result and applies it to members, notices and
 * signals. Opening comes first, since live_timeline_ stays null until subscribe_timeline sets it,
 * and most actions return early without it. A jump to an event that is not loaded swaps in a
 * focused timeline through the same subscribe_timeline, and return_to_live_timeline swaps back.
 * generation_ tells page results of the current timeline from those of a replaced one.
 */
#include "ui/room/room_view.h"

#include <algorithm>
#include <exception>

#include <QClipboard>
#include <QGuiApplication>
#include <qcoro/qcorotimer.h>

#include "backend/attachments.h"
#include "backend/people.h"
#include "backend/pinned_events.h"
#include "backend/polls.h"
#include "backend/reactions.h"
#include "backend/room_settings.h"
#include "backend/room_tags.h"
#include "backend/send.h"
#include "backend/sticker_packs.h"
#include "content/permalink.h"
#include "core/channel.h"
#include "core/log.h"
#include "core/outside_text.h"
#include "core/result_task.h"
#include "matrix/core/error.h"
#include "media/audio_playback.h"
#include "media/link_preview_store.h"
#include "packs/emoji.h"
#include "platform/platform.h"
#include "shell/prefs.h"
#include "ui/components/media_image_provider.h"

namespace kivo::ui::room {

namespace {

// The length is passed on, so a view that is not null-terminated converts correctly.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

auto logger() { return log::get("kivo::ui::room"); }

// The room name comes from outside, so it goes through isolate_outside_text before it is set into
// the interface's own sentence.
QString placeholder_for(const content::RoomEntry& room) {
    return QStringLiteral("Сообщение в «%1»").arg(qs(unicode::isolate_outside_text(room.name.view())));
}

// Wall-clock milliseconds since the Unix epoch, the form typing_without_fresh_senders takes. A
// clock set before 1970 gives a negative count, which the cast would turn into a huge number, so
// it becomes 0.
std::uint64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// The helpers are built from other members: composer_ reads room_ and options_, media_ reads
// runtime_, session_ and model_. Members initialise in the order the class declares them, so those
// must stay declared before the helpers.
RoomView::RoomView(Runtime runtime, std::shared_ptr<session::ActiveSession> session, content::RoomEntry room,
                   prefs::PrefsStore* prefs, RoomViewOptions options, QObject* parent)
    : QObject(parent),
      runtime_(std::move(runtime)),
      session_(std::move(session)),
      room_(std::move(room)),
      prefs_(prefs),
      options_(std::move(options)),
      model_(new TimelineModel(this)),
      composer_(new ComposerController(this, placeholder_for(room_), options_.composer, this)),
      menus_(new RoomMenus(this)),
      pins_(new RoomPins(runtime_, this)),
      media_(new RoomMedia(runtime_, session_ ? session_->client : nullptr, model_, options_.media, this)) {
    // The menus depend on the room's state, so a room change is passed on as their own change
    // signal.
    connect(this, &RoomView::roomChanged, menus_, &RoomMenus::changed);
    connect(this, &RoomView::composerEmoji, composer_, &ComposerController::insert_text);
    connect(media_, &RoomMedia::notice, this, &RoomView::set_notice);
    // mark_read refuses to run while the lightbox is up, so its closing has to call it again.
    connect(media_, &RoomMedia::lightboxClosed, this, [this] {
        emit composer_->focusRequested();
        // Reading may go on now that the viewer no longer covers the timeline.
        mark_read();
    });
    // Without a callback the window counts as active, so mark_read is not held back by it.
    window_active_ = options_.window_active ? options_.window_active() : true;
    media::link_card::LinkPreviewStore::ensure(runtime_);
    if (session_) model_->set_own_user_id(session_->user_id);
    // Link previews need a prefs store that allows them; with no store they are off, unlike state
    // events and receipts, which then default to shown.
    model_->set_link_previews(prefs_ != nullptr && prefs_->get().link_previews);
    model_->set_audio_player(media::audio::AudioPlayback::instance());
    // A direct chat opens without the side column whatever the preference says.
    info_panel_open_ = prefs_ != nullptr && prefs_->get().show_members && !room_.is_direct && !options_.opens_direct;
    // Each failed page arms the timer once, with its own wait.
    history_retry_.setSingleShot(true);
    connect(&history_retry_, &QTimer::timeout, this, [this] {
        // The state is checked again when the timer fires. request_older_page accepts only Idle,
        // so Failed has to be turned back into Idle before the call.
        if (history_ != HistoryState::Failed) return;
        history_ = HistoryState::Idle;
        emit historyChanged();
        request_older_page();
    });
    tasks_.start([this]() -> ViewCoroutine {
        // Let the constructor end first: the result is applied from the event loop.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        // Empty until either the try or the catch fills it, so on_room_opened gets exactly one
        // Result whichever way the job ends.
        std::optional<Result<backend::OpenedTimeline>> result;
        try {
            // The job captures copies and not the view, so nothing it does on the run time reaches
            // into RoomView.
            auto job = [client = session_->client, id = room_.room_id,
                        search = backend::IndexHandOff{session_->index_writer, session_->watches}] {
                return backend::open_room_timeline(client, id, search);
            };
            auto task = runtime_.spawn(std::move(job));
            result.emplace(co_await std::move(task));
        } catch (const std::exception&) {
            // An exception from the awaited task becomes an ordinary error, so a lost run time
            // takes the same path as a failed opening.
            result.emplace(std::unexpected(Error(kInterrupted)));
        }
        on_room_opened(std::move(*result));
    });
}

// The watch belongs to the session and would go on naming this room after the view is gone, so an
// open search clears it here.
RoomView::~RoomView() {
    if (room_search_) session_->watches->search_room.set(std::nullopt);
}

// Does no checking of its own: callers must have classified the link first, as open_link and
// open_link_preview do. The option replaces the platform's opener when set; a failure is only
// logged.
void RoomView::open_checked_url(const std::string& url) {
    const auto opened = options_.open_external ? options_.open_external(url) : platform::open_url(url);
    if (!opened) logger()->warn("ссылка не открылась: {}", opened.error().display());
}

void RoomView::open_link_preview(const QString& url) {
    // Checked again at the click: a preview card opens only a web page.
    const std::string link = url.toStdString();
    // Anything link_opening does not assign to the system is dropped without a notice.
    if (link_opening(link, true) != LinkOpening::System) return;
    open_checked_url(link);
}

// ---- opening

void RoomView::on_room_opened(Result<backend::OpenedTimeline> result) {
    // On failure nothing is subscribed, so live_timeline_ stays null and the actions that test it
    // do nothing.
    if (!result) {
        open_state_ = OpenState::Failed;
        emit openStateChanged();
        set_notice(QString::fromUtf8(kOpenFailed) + qs(result.error().display()));
        return;
    }
    // Subscribing has to come first: load_members and load_permissions return at once without
    // live_timeline_, and start_watchers copies it for its jobs.
    subscribe_timeline(std::move(*result));
    open_state_ = OpenState::Open;
    emit openStateChanged();
    composer_->refresh();
    load_members();
    start_watchers();
    load_permissions();
}

// Makes the given timeline the current one, for the first opening, a jump to an event and the way
// back alike. It resets the history state but leaves the model's rows and focused_timeline_ to the
// caller.
void RoomView::subscribe_timeline(backend::OpenedTimeline handle) {
    // A page request still running for the previous timeline holds the old number, and its answer
    // is then ignored.
    ++generation_;
    live_timeline_ = handle.timeline;
    // The update stream and the control are taken out before the handle is moved into
    // live_handle_; after that move the local handle must not be read.
    auto updates = std::move(handle.updates);
    const auto control = handle.control;
    live_handle_.reset();  // stops the old forwarding
    live_handle_.emplace(std::move(handle));
    // A new timeline starts its history afresh.
    history_retry_.stop();
    // Delays that grew on the old timeline do not carry over: the first failure on the new one
    // waits history_retry_first again.
    history_backoff_ = std::chrono::milliseconds(0);
    if (history_ != HistoryState::Idle) {
        history_ = HistoryState::Idle;
        emit historyChanged();
    }
    // The loop awaits one batch at a time, so batches are applied in the order they arrive, and it
    // ends when the channel yields nothing. The control travels with it so that a resend request
    // goes to the timeline the batch came from.
    diff_task_.start([this, rx = std::move(updates), control]() mutable -> ViewCoroutine {
        while (auto batch = co_await rx.next()) apply_timeline_diffs(*batch, control);
    });
}

// Starts the typing, pinned events and send refusal feeds. Each pairs a detached job that writes
// to a channel with a coroutine of the view that reads it. They keep the timeline current at this
// call; subscribe_timeline does not restart them.
void RoomView::start_watchers() {
    const auto timeline = live_timeline_;
    auto [typing_tx, typing_rx] = make_channel<std::vector<std::string>>();
    auto [pins_tx, pins_rx] = make_channel<std::vector<std::string>>();
    auto [refusals_tx, refusals_rx] = make_channel<backend::SendRefusal>();
    // The watchers end at their next list once these receivers are gone with the view.
    runtime_.spawn_detached(
        [timeline, tx = std::move(typing_tx)]() mutable { return backend::watch_typing(timeline, std::move(tx)); });
    runtime_.spawn_detached([timeline, tx = std::move(pins_tx)]() mutable {
        return backend::watch_pinned_events(timeline, std::move(tx));
    });
    runtime_.spawn_detached([timeline, tx = std::move(refusals_tx)]() mutable {
        return backend::watch_send_refusals(timeline, std::move(tx));
    });
    typing_task_.start([this, rx = std::move(typing_rx)]() mutable -> ViewCoroutine {
        while (auto ids = co_await rx.next()) on_typing_users(std::move(*ids));
    });
    refusals_task_.start([this, rx = std::move(refusals_rx)]() mutable -> ViewCoroutine {
        while (auto refusal = co_await rx.next()) on_send_refused(*refusal);
    });
    rights_task_.start([this, timeline, rx = std::move(pins_rx)]() mutable -> ViewCoroutine {
        // All three checks are spawned before the first one is awaited, so a slow answer does not
        // delay the start of the next check.
        auto pin_job = [timeline] { return backend::can_pin_events(timeline); };
        auto invite_job = [timeline] { return backend::can_invite_users(timeline->room()); };
        auto edit_job = [timeline] { return backend::room_edit_permissions(timeline->room()); };
        auto pin_task = runtime_.spawn(std::move(pin_job));
        auto invite_task = runtime_.spawn(std::move(invite_job));
        auto edit_task = runtime_.spawn(std::move(edit_job));
        // Each right starts as refused and has its own try block, so one failed check leaves that
        // right off without losing the other two.
        bool can_pin = false;
        bool can_invite = false;
        bool can_edit = false;
        try {
            can_pin = co_await std::move(pin_task);
        } catch (const std::exception&) {
        }
        try {
            can_invite = co_await std::move(invite_task);
        } catch (const std::exception&) {
        }
        try {
            const auto edit = co_await std::move(edit_task);
            // One editable field is enough. With the name and avatar locked but the topic open,
            // the result is still true.
            can_edit = edit && (edit->can_change_name || edit->can_change_topic || edit->can_change_avatar);
        } catch (const std::exception&) {
        }
        // The rights are published before the first pinned list is read. Later lists go to pins_
        // with the timeline current at that moment, which may be a newer one than the watcher's.
        on_room_rights(can_pin, can_invite, can_edit);
        while (auto ids = co_await rx.next()) pins_->set_pinned(std::move(*ids), live_timeline_);
    });
}

// Handles refusals that arrive through the send queue's watcher, apart from the errors that the
// send coroutines report themselves.
void RoomView::on_send_refused(const backend::SendRefusal& refusal) {
    using backend::QueuedKind;
    // The action's own words; a message or an edit reads as its send did.
    const auto prefix = [&]() -> QString {
        // There is no default label, so a compiler that checks enum switches can point out a kind
        // added later.
        switch (refusal.kind) {
            case QueuedKind::Reaction: return QString::fromUtf8(kReactionFailed) + QStringLiteral(": ");
            case QueuedKind::Redaction: return QString::fromUtf8(kDeleteFailed) + QStringLiteral(": ");
            case QueuedKind::Sticker: return QString::fromUtf8(kStickerFailed) + QStringLiteral(": ");
            case QueuedKind::Message:
            case QueuedKind::Edit: break;
        }
        // kNotSent is joined to the error as it is, here and in send_text, while the other texts
        // get a colon added.
        return QString::fromUtf8(kNotSent);
    }();
    set_notice(prefix + qs(refusal.error.display()));
}

void RoomView::on_room_rights(bool can_pin, bool can_invite, bool can_edit) {
    can_pin_ = can_pin;
    can_invite_ = can_invite;
    can_edit_room_ = can_edit;
    emit rightsChanged();
}

// The incoming list replaces the previous one whole; nobody is merged in.
void RoomView::on_typing_users(std::vector<std::string> ids) {
    std::erase(ids, session_->user_id);  // the own notice comes back too
    typing_users_ = std::move(ids);
    if (typing_users_.empty()) {
        typing_expiry_.cancel();
    } else {
        // If no further list comes within typing_expiry, the names are cleared, so a lost "stopped
        // typing" update cannot leave the line up for good.
        typing_expiry_.start([this]() -> ViewCoroutine {
            co_await QCoro::sleepFor(options_.typing_expiry);
            typing_users_.clear();
            emit typingChanged();
        });
    }
    emit typingChanged();
}

// A failed or interrupted load changes nothing: the members and profiles already held stay in
// place.
void RoomView::load_members() {
    if (!live_timeline_) return;
    tasks_.start([this, timeline = live_timeline_]() -> ViewCoroutine {
        std::optional<std::vector<MemberEntry>> members;
        try {
            auto job = [timeline] { return backend::load_room_members(timeline); };
            auto task = runtime_.spawn(std::move(job));
            auto result = co_await std::move(task);
            if (result) members = std::move(*result);
        } catch (const std::exception&) {
        }
        if (members) on_members_loaded(std::move(*members));
    });
}

// members_ keeps the ranks for moderation checks, while member_profiles_ is the lookup by user id
// for names and avatars. Both are replaced together so they describe the same list.
void RoomView::on_members_loaded(std::vector<MemberEntry> members) {
    members_ = std::move(members);
    member_profiles_.clear();
    for (const auto& m : members_) member_profiles_[m.user_id] = MemberProfile{m.name, m.avatar_url};
    model_->set_member_profiles(member_profiles_);
    emit membersChanged();
    // The typing line takes its names from the profiles, so it has to be read again although the
    // typing users are the same.
    emit typingChanged();
}

// ---- timeline updates

void RoomView::apply_timeline_diffs(const backend::TimelineUpdate& batch, const backend::ListFeedControl& control) {
    // Taken before the batch is applied, because afterwards the first fill can no longer be told
    // from a later change.
    const bool was_empty = model_->rows().empty();
    if (!model_->apply_batch(batch)) {
        // The two sides lost step: nothing changed here, the next batch is the whole list.
        ++resends_;
        logger()->warn("лента: правка не подходит, запрошен весь список");
        control.request_resend();
        return;
    }
    // A gap took the room's start out of the list: there is older history to ask for again.
    if (history_ == HistoryState::AtStart &&
        (model_->rows().empty() ||
         !std::holds_alternative<content::TimelineEntry::HistoryStart>(model_->rows().front().kind))) {
        // Without this step request_older_page would keep refusing, since it starts only from
        // Idle.
        history_ = HistoryState::Idle;
        emit historyChanged();
    }
    // Only the step from an empty list starts the filling here; after that, each successful page
    // decides in on_older_messages_loaded whether another is needed.
    if (was_empty) fill_history();
    mark_read();
    if (!typing_users_.empty()) {
        // A message that has just arrived means its sender is done typing. With A and B typing and
        // a fresh message from A in the last rows, only B is left.
        auto typing = typing_without_fresh_senders(typing_users_, model_->rows(), now_ms());
        if (typing != typing_users_) {
            typing_users_ = std::move(typing);
            // With nobody left there is nothing for the expiry to clear.
            if (typing_users_.empty()) typing_expiry_.cancel();
            emit typingChanged();
        }
    }
}

void RoomView::load_older_messages() { request_older_page(); }

void RoomView::fill_history() {
    // Short lists fill up to a screen whatever the scroll position.
    if (model_->rows().size() < 30) request_older_page();
}

// The one way to ask for a page. Only Idle lets it through: Loading keeps requests from
// overlapping, Failed leaves the moment to the timer or retry_history, and AtStart has nothing
// older to fetch.
void RoomView::request_older_page() {
    if (history_ != HistoryState::Idle || !live_timeline_) return;
    // The state changes before the task starts, so a second call in the meantime is turned away by
    // the guard above.
    history_ = HistoryState::Loading;
    ++pages_requested_;
    emit historyChanged();
    tasks_.start([this, timeline = live_timeline_, generation = generation_]() -> ViewCoroutine {
        std::optional<Result<bool>> result;
        try {
            auto job = [timeline] { return backend::paginate_backwards(timeline); };
            auto task = runtime_.spawn(std::move(job));
            result.emplace(co_await std::move(task));
        } catch (const std::exception&) {
            result.emplace(std::unexpected(Error(kInterrupted)));
        }
        // If subscribe_timeline ran during the wait, it has already reset the state for the new
        // timeline, and this answer must not touch it.
        if (generation == generation_) on_older_messages_loaded(*result);
    });
}

// A true value means the start of the room was reached, false that more may follow. After false,
// fill_history asks again while there are fewer than 30 rows: at 29 it requests a page, at 30 it
// stops.
void RoomView::on_older_messages_loaded(const Result<bool>& result) {
    if (result) {
        history_backoff_ = std::chrono::milliseconds(0);
        history_ = *result ? HistoryState::AtStart : HistoryState::Idle;
        emit historyChanged();
        if (history_ == HistoryState::Idle) fill_history();
        return;
    }
    // A failed page is not the start: wait, doubling, and try again.
    history_backoff_ = history_backoff_.count() == 0 ? options_.history_retry_first
                                                     : std::min(history_backoff_ * 2, options_.history_retry_max);
    // A longer delay asked for by the server applies to this wait only and does not enter the
    // doubling. With a backoff of 2 s and a server asking for 30 s, this wait is 30 s, and the
    // next failure doubles 2 s to 4 s, within history_retry_max.
    auto wait = history_backoff_;
    if (const auto* http = mx::http_of(result.error()); http && http->retry_after)
        wait = std::max(wait, std::chrono::milliseconds(*http->retry_after));
    logger()->info("лента: страница истории не загрузилась, повтор через {} мс: {}", wait.count(),
                   result.error().display());
    history_ = HistoryState::Failed;
    emit historyChanged();
    history_retry_.start(wait);
}

// Retries at once instead of waiting for the timer, which is stopped so that it does not fire
// later. The backoff is kept, so another failure goes on doubling from where it was.
void RoomView::retry_history() {
    if (history_ != HistoryState::Failed) return;
    history_retry_.stop();
    history_ = HistoryState::Idle;
    emit historyChanged();
    request_older_page();
}

// Sends a read receipt only when the user can be seeing the newest messages. The events that lift
// one of its conditions call it again: new rows, reaching the end, window activation, a room
// update and the closing lightbox.
void RoomView::mark_read() {
    if (marking_read_) return;
    // A room marked unread by hand has both counters at 0 and still needs the receipt.
    if (room_.unread_messages == 0 && room_.unread_notifications == 0 && !room_.is_marked_unread) return;
    // A focused timeline shows a place in the past, and an inactive window, a scrolled-up list or
    // an open lightbox means the newest row may be unseen.
    if (focused_timeline_ || !window_active_ || !live_timeline_ || model_->rows().empty() || !at_end_ ||
        media_->lightbox())
        return;
    marking_read_ = true;
    if (options_.clear_room_toasts) options_.clear_room_toasts(room_.room_id);
    // The id is copied because the rows may change while the receipt is being sent.
    const std::string last = model_->rows().back().id.str();
    tasks_.start([this, timeline = live_timeline_, last]() -> ViewCoroutine {
        try {
            auto job = [timeline] { return backend::mark_timeline_read(timeline); };
            auto task = runtime_.spawn(std::move(job));
            (void)co_await std::move(task);
        } catch (const std::exception&) {
        }
        // Cleared after a failure too, so a later trigger can try again. The follow-up call needs
        // a different last row: room_ may still show unread counts from before the receipt, and
        // repeating on those alone would loop.
        marking_read_ = false;
        // A newer row came while the receipt was on its way.
        if (model_->rows().empty() || model_->rows().back().id.str() != last) mark_read();
    });
}

// Repeated reports of the same position stop here, so the signal marks real changes.
void RoomView::set_at_end(bool at_end) {
    if (at_end == at_end_) return;
    at_end_ = at_end;
    emit timelineStateChanged();
    mark_read();
}

void RoomView::set_window_active(bool active) {
    window_active_ = active;
    mark_read();
}

void RoomView::set_room(content::RoomEntry room) {
    // Compared before room_ is overwritten, since the old name is gone after the move.
    const bool renamed = room.name != room_.name;
    room_ = std::move(room);
    if (renamed) composer_->set_placeholder(placeholder_for(room_));
    emit roomChanged();
    // The new room entry may bring unread counts that were not there at the last call.
    mark_read();
}

void RoomView::apply_prefs() {
    model_->set_link_previews(prefs_ != nullptr && prefs_->get().link_previews);
    emit prefsApplied();
    // typing_text reads show_typing at each call, so the line must be read again once the
    // preferences change.
    emit typingChanged();
}

bool RoomView::show_state_events() const { return prefs_ == nullptr || prefs_->get().show_state_events; }

bool RoomView::show_receipts() const { return prefs_ == nullptr || prefs_->get().show_receipts; }

// Does nothing when the live timeline is already shown. It only starts the switch: until the new
// timeline has opened, live_timeline_ still points to the focused one.
void RoomView::return_to_live_timeline() {
    if (!focused_timeline_) return;
    tasks_.start([this]() -> ViewCoroutine {
        std::optional<backend::OpenedTimeline> opened;
        try {
            auto job = [client = session_->client, id = room_.room_id,
                        search = backend::IndexHandOff{session_->index_writer, session_->watches}] {
                return backend::open_room_timeline(client, id, search);
            };
            auto task = runtime_.spawn(std::move(job));
            auto result = co_await std::move(task);
            if (result) opened.emplace(std::move(*result));
        } catch (const std::exception&) {
        }
        if (!opened) co_return;  // stays on the focused timeline; the button stays
        // Cleared before subscribing, so that mark_read is no longer held back when the live
        // timeline's batches come in.
        focused_timeline_ = false;
        subscribe_timeline(std::move(*opened));
        emit timelineStateChanged();
        emit scrollToEndRequested();
    });
}

// Looks only through the rows already loaded. It matches on the event id but asks the view to
// scroll by the row's own id, and returns false when no message row has the event.
bool RoomView::scroll_to_event(const QString& event_id) {
    const std::string id = event_id.toStdString();
    for (const auto& row : model_->rows()) {
        const auto* m = std::get_if<content::TimelineEntry::Message>(&row.kind);
        if (m && m->entry && m->entry->event_id && m->entry->event_id->view() == id) {
            emit scrollToItemRequested(qs(row.id.view()));
            return true;
        }
    }
    return false;
}

// Tries the cheap way first. If the event is not among the loaded rows, the coroutine waits for
// the room to open, looks once more, and then opens a timeline around the event.
void RoomView::jump_to_event(const QString& event_id) {
    if (scroll_to_event(event_id)) return;
    jump_task_.start([this, event_id]() -> ViewCoroutine {
        // The room may still be opening.
        for (int i = 0; i < 60 && (model_->rows().empty() || !live_timeline_); ++i)
            co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        // The rows that came during the wait, at most 60 × 50 ms = 3 s, may already hold the
        // event, which saves leaving the live timeline.
        if (scroll_to_event(event_id)) co_return;
        std::optional<Result<backend::OpenedTimeline>> result;
        try {
            auto job = [client = session_->client, room = room_.room_id, event = event_id.toStdString()] {
                return backend::open_event_timeline(client, room, event);
            };
            auto task = runtime_.spawn(std::move(job));
            result.emplace(co_await std::move(task));
        } catch (const std::exception&) {
            result.emplace(std::unexpected(Error(kInterrupted)));
        }
        // Nothing has been switched yet, so after a failure the user stays on the timeline that
        // was showing.
        if (!*result) {
            logger()->warn("поиск: лента вокруг события не открылась: {}", result->error().display());
            set_notice(QString::fromUtf8(kEventNotFound));
            co_return;
        }
        // From here on mark_read sends nothing until return_to_live_timeline has succeeded.
        focused_timeline_ = true;
        // The old rows are removed before the new timeline is subscribed. The empty model also
        // makes its first batch count as a first fill in apply_timeline_diffs.
        model_->reset({});
        subscribe_timeline(std::move(**result));
        emit timelineStateChanged();
        // The rows arrive through the diff task while this loop sleeps, so it keeps looking for up
        // to 100 × 30 ms = 3 s before giving up.
        for (int i = 0; i < 100; ++i) {
            if (scroll_to_event(event_id)) co_return;
            co_await QCoro::sleepFor(std::chrono::milliseconds(30));
        }
        set_notice(QString::fromUtf8(kEventNotFound));
    });
}

// ---- composer

bool RoomView::send_on_enter() const { return prefs_ ? prefs_->get().send_on_enter : true; }

const content::MessageEntry* RoomView::last_editable_message() const {
    // The room:: prefix is needed: inside the class the plain name finds this member and not the
    // free function.
    return room::last_editable_message(model_->rows());
}

// Null when the row is no longer there, so callers must check. They also copy the ids they need
// before starting a task, since a batch can change the model while the task waits.
const content::MessageEntry* RoomView::find_message(const QString& item_id) const {
    return model_->message(item_id.toStdString());
}

void RoomView::start_reply(const QString& item_id) {
    if (const auto* m = find_message(item_id)) composer_->start_reply(*m);
}

void RoomView::start_edit(const QString& item_id) {
    if (const auto* m = find_message(item_id)) composer_->start_edit(*m);
}

// Sends a new message or an edit through the timeline current at the call; a switch during the
// send does not redirect it.
void RoomView::send_text(OutgoingText message) {
    const auto timeline = live_timeline_;
    if (!timeline) return;
    // A new message appears at the end of the list, while an edit changes an existing row and
    // leaves the reader where they are.
    if (!message.edit) emit scrollToEndRequested();
    tasks_.start([this, timeline, message = std::move(message)]() -> ViewCoroutine {
        std::optional<Error> failure;
        try {
            if (message.edit) {
                // An edit names its message by item id, while a reply below is named by event id.
                auto job = [timeline, key = message.edit->item_id, text = message.text] {
                    return backend::edit_message(timeline, key, text);
                };
                auto task = runtime_.spawn(std::move(job));
                auto result = co_await std::move(task);
                if (!result) failure = result.error();
            } else {
                std::optional<std::string> reply;
                if (message.reply) reply = message.reply->event_id;
                auto job = [timeline, text = message.text, reply, mentions = message.mentions] {
                    return backend::send_text_message(timeline, text, reply, mentions, false);
                };
                auto task = runtime_.spawn(std::move(job));
                auto result = co_await std::move(task);
                if (!result) failure = result.error();
            }
        } catch (const std::exception&) {
            // An interruption counts as a failure here, so an edit cut off by it is restored as
            // well.
            failure = Error(kInterrupted);
        }
        if (!failure) co_return;
        set_notice(QString::fromUtf8(kNotSent) + qs(failure->display()));
        // The composer gets both the edit's target and the typed text, so the user can send the
        // edit again.
        if (message.edit) composer_->restore_failed_edit(*message.edit, message.text);
    });
}

// Empty without a session.
std::string RoomView::own_user_id() const { return session_ ? session_->user_id : std::string(); }

std::filesystem::path RoomView::paste_folder() const {
    return options_.paste_folder.empty() ? platform::private_temp_dir("paste") : options_.paste_folder;
}

// One file: with the caption and the reply. Several: a caption first as its own message (with the
// reply), then each file; with no caption the reply goes on the first file. The first failure stops
// the rest, and what did not go out goes back to the composer.
void RoomView::send_attachments(OutgoingAttachments batch) {
    const auto timeline = live_timeline_;
    if (!timeline) return;
    emit scrollToEndRequested();
    tasks_.start([this, timeline, batch = std::move(batch)]() mutable -> ViewCoroutine {
        std::optional<Error> failure;
        // Counts the files that went out and so is also the index of the first one that did not. A
        // failure leaves the loop before the increment: if the second of three files fails, sent
        // is 1 and files two and three go back.
        std::size_t sent = 0;
        // True from the start when no separate caption message is due: either there is no caption,
        // or the single file carries it.
        bool caption_sent = batch.caption.empty() || batch.files.size() == 1;
        // With no reply to attach it counts as done, so no file is given one.
        bool reply_sent = !batch.reply;
        std::optional<std::string> reply;
        if (batch.reply) reply = batch.reply->event_id;
        try {
            if (!caption_sent) {
                auto job = [timeline, text = batch.caption, reply] {
                    return backend::send_text_message(timeline, text, reply, {}, false);
                };
                auto task = runtime_.spawn(std::move(job));
                auto result = co_await std::move(task);
                // A failed caption keeps the loop below from starting, so no file goes out without
                // the text meant to come before it.
                if (!result) failure = result.error();
                else caption_sent = reply_sent = true;
            }
            for (; !failure && sent < batch.files.size(); ++sent) {
                std::optional<std::string> caption;
                if (batch.files.size() == 1 && !batch.caption.empty()) caption = batch.caption;
                std::optional<std::string> file_reply;
                // The reply goes on the first thing sent and on nothing after it: reply_sent is
                // already true if the caption carried it, and turns true once one file is out.
                if (!reply_sent) file_reply = reply;
                auto job = [runtime = runtime_, timeline, path = batch.files[sent].path, caption, file_reply] {
                    return backend::send_attachment(runtime, timeline, path, caption, file_reply);
                };
                auto task = runtime_.spawn(std::move(job));
                auto result = co_await std::move(task);
                if (!result) {
                    failure = result.error();
                    break;
                }
                reply_sent = true;
            }
        } catch (const std::exception&) {
            failure = Error(kInterrupted);
        }
        if (!failure) co_return;
        set_notice(QString::fromUtf8(kFileNotSent) + qs(failure->display()));
        OutgoingAttachments unsent;
        // The files are moved out of the batch, which is not read for files' contents again after
        // this; only its size is used below, and moving elements does not change that.
        unsent.files.assign(std::make_move_iterator(batch.files.begin() + static_cast<std::ptrdiff_t>(sent)),
                            std::make_move_iterator(batch.files.end()));
        unsent.caption = std::move(batch.caption);
        if (!reply_sent) unsent.reply = std::move(batch.reply);
        // For a single file caption_sent says true from the start, so the second half checks
        // whether that file went out. One captioned file that fails gives true; two files whose
        // caption went out before the second failed give false.
        const bool caption_unsent = !unsent.caption.empty() &&
                                    (!caption_sent || (batch.files.size() == 1 && sent == 0));
        composer_->restore_attachments(std::move(unsent), caption_unsent);
    });
}

// The result is not awaited, so a lost typing notice is not reported.
void RoomView::send_typing(bool typing) {
    if (!live_timeline_) return;
    runtime_.spawn_detached(
        [timeline = live_timeline_, typing] { return backend::send_typing_notice(timeline, typing); });
}

// The preference hides only the text. typing_users_ is still kept up to date, so turning the
// setting back on shows the current names.
QString RoomView::typing_text() const {
    if (prefs_ && !prefs_->get().show_typing) return {};
    return qs(typing_line(typing_users_, member_profiles_));
}

// ---- the emoji picker

void RoomView::open_emoji_picker(const QString& item_id) {
    // An empty id opens the picker for the composer, any other id for reactions to that message.
    // If the message has gone from the list, no picker opens.
    const auto* message = item_id.isEmpty() ? nullptr : find_message(item_id);
    if (!item_id.isEmpty() && message == nullptr) return;
    const bool reaction = message != nullptr;
    // The user's own reactions are copied as text, so the picker does not depend on the entry
    // staying in the model.
    std::vector<std::string> selected;
    if (message != nullptr) {
        for (const auto& r : message->reactions)
            if (r.own) selected.push_back(r.key.str());
    }
    // The loader stays empty for reactions, so stickers are offered only for the composer.
    emoji::StickerLoader loader;
    if (!reaction) {
        loader = [runtime = runtime_, client = session_->client, id = room_.room_id]() {
            return runtime.spawn([client, id] { return backend::load_sticker_packs(client, id); });
        };
    }
    picker_.reset(new emoji::EmojiPicker(reaction, std::move(selected), std::move(loader), prefs_));
    auto* picker = picker_.get();
    connect(picker, &emoji::EmojiPicker::emojiChosen, this, [this, reaction, item_id](const QString& e) {
        // A reaction is a single choice and closes the picker. For the composer it stays open so
        // several emoji can be inserted; toggle_reaction records recent emoji itself, so only the
        // composer path does it here.
        if (reaction) {
            toggle_reaction(item_id, e);
            close_emoji_picker();
            return;
        }
        if (prefs_)
            prefs_->update([&](prefs::Prefs& p) { kivo::emoji::record_recent_emoji(p.recent_emoji, e.toStdString()); });
        emit composerEmoji(e);
    });
    connect(picker, &emoji::EmojiPicker::stickerChosen, this, [this](const packs::Sticker& sticker) {
        // This only begins the switch, so the sticker below goes out through the timeline held at
        // this moment.
        return_to_live_timeline();
        if (live_timeline_) {
            run_room_action(kStickerFailed,
                            [timeline = live_timeline_, sticker] { return backend::send_sticker(timeline, sticker); });
        }
        close_emoji_picker();
    });
    connect(picker, &emoji::EmojiPicker::closeRequested, this, &RoomView::close_emoji_picker);
    emit emojiPickerChanged();
}

void RoomView::close_emoji_picker() {
    if (!picker_) return;
    picker_.reset();
    emit emojiPickerChanged();
}

// ---- actions on one message

template <class Job>
void RoomView::run_room_action(const char* failure, Job job) {
    // Shared frame for actions whose only visible outcome is a notice on failure. The pointer to
    // the failure text is kept across the wait, not a copy, so pass a constant with static
    // lifetime. The job must return a result with an error().
    tasks_.start([this, failure, job = std::move(job)]() mutable -> ViewCoroutine {
        std::optional<Error> error;
        try {
            auto task = runtime_.spawn(std::move(job));
            auto result = co_await std::move(task);
            if (!result) error = result.error();
        } catch (const std::exception&) {
            // The run time went away: nothing to report.
        }
        if (error) set_notice(QString::fromUtf8(failure) + QStringLiteral(": ") + qs(error->display()));
    });
}

void RoomView::toggle_reaction(const QString& item_id, const QString& key) {
    const auto* message = find_message(item_id);
    if (!message || key.isEmpty()) return;
    const std::string k = key.toStdString();
    // Used only for the recent list: taking a reaction back should not count as using the emoji.
    // The backend call below is the same toggle in both directions.
    const bool removing = std::any_of(message->reactions.begin(), message->reactions.end(),
                                      [&](const auto& r) { return r.own && r.key.view() == k; });
    // An emoji already in the quick row stays where it is, so the row does not reorder under the user.
    if (!removing && prefs_ && !kivo::emoji::is_quick_recent(prefs_->get().recent_emoji, k))
        prefs_->update([&](prefs::Prefs& p) { kivo::emoji::record_recent_emoji(p.recent_emoji, k); });
    if (!live_timeline_) return;
    // The item id and key are copied into the job, so it does not need the message entry once this
    // method returns.
    run_room_action(kReactionFailed, [timeline = live_timeline_, id = message->item_id, k = key.toStdString()] {
        return backend::toggle_reaction(timeline, id, k);
    });
}

// Shows the new choice at once and sends it afterwards. Polls that have ended, and messages
// without an event id yet, take no votes.
void RoomView::vote_poll(const QString& item_id, const QString& answer_id) {
    const auto* message = find_message(item_id);
    if (!message || !live_timeline_ || !message->event_id) return;
    const auto* poll = std::get_if<content::MessageContent::Poll>(&message->content.kind);
    if (!poll || poll->poll.ended) return;
    const std::string row = item_id.toStdString();
    // The next choice is worked out from the poll, the choices set locally for this row and the
    // user's own id, so a second click before the server answers builds on the first.
    const auto vote = next_poll_choices(poll->poll, model_->poll_choices(row), session_->user_id,
                                        answer_id.toStdString());
    // Over the limit nothing changes and nothing is sent; the user is told to clear another answer
    // first.
    if (vote.over_limit) {
        set_notice(QStringLiteral("Можно выбрать не больше %1 — снимите отметку с другого")
                       .arg(qs(poll_choice_count_text(poll->poll.max_selections))));
        return;
    }
    model_->set_poll_choices(row, vote.choices);
    // Numbers the votes so that a late failure can tell whether it is still the newest for its
    // row. If vote 1 fails after vote 2 was cast on the same poll, the choices of vote 2 stay; if
    // vote 2 fails, the local choices are dropped.
    const std::uint64_t vote_number = ++votes_sent_;
    last_vote_[row] = vote_number;
    tasks_.start([this, row, vote_number, timeline = live_timeline_, event = message->event_id->str(),
                  answers = std::vector<std::string>(vote.choices.begin(), vote.choices.end())]() -> ViewCoroutine {
        std::optional<Error> error;
        try {
            auto job = [timeline, event, answers] { return backend::vote_poll(timeline, event, answers); };
            auto task = runtime_.spawn(std::move(job));
            auto result = co_await std::move(task);
            if (!result) error = result.error();
        } catch (const std::exception&) {
            error = Error(kInterrupted);
        }
        if (!error) co_return;
        logger()->warn("опрос: голос не отправлен: {}", error->display());
        // A later click owns what is shown now; only the newest vote's failure takes it back.
        if (last_vote_[row] == vote_number) model_->set_poll_choices(row, std::nullopt);
        set_notice(QString::fromUtf8(kVoteFailed) + QStringLiteral(": ") + qs(error->display()));
    });
}

// Ending a poll takes two steps: this marks the row as asking for confirmation, and an empty id
// clears the mark on cancel or confirm.
void RoomView::on_poll_end_click(const QString& item_id) { model_->set_poll_end_confirm(item_id.toStdString()); }

void RoomView::on_poll_end_cancel() { model_->set_poll_end_confirm({}); }

void RoomView::on_poll_end_confirm(const QString& item_id) {
    // The question is cleared before the checks, so it goes away even if the poll has ended in the
    // meantime.
    model_->set_poll_end_confirm({});
    const auto* message = find_message(item_id);
    if (!message || !message->event_id || !live_timeline_) return;
    const auto* poll = std::get_if<content::MessageContent::Poll>(&message->content.kind);
    if (!poll || poll->poll.ended) return;
    // The closing text is made here, from a fixed phrase and the poll's question, and handed over
    // with the event id.
    run_room_action(kPollEndFailed, [timeline = live_timeline_, event = message->event_id->str(),
                                     text = std::string(kPollEndedText) + poll->poll.question] {
        return backend::end_poll(timeline, event, text);
    });
}

// Works by item id and not by event id, so retry_or_discard_echo can use it to discard a message
// that was not sent.
void RoomView::delete_message(const QString& item_id) {
    const auto* message = find_message(item_id);
    if (!message || !live_timeline_) return;
    run_room_action(kDeleteFailed,
                    [timeline = live_timeline_, id = message->item_id] { return backend::redact_event(timeline, id); });
}

void RoomView::retry_or_discard_echo(const QString& item_id, bool retry) {
    if (!retry) {
        delete_message(item_id);
        return;
    }
    const auto* message = find_message(item_id);
    if (!message || !live_timeline_) return;
    run_room_action(kRetryFailed,
                    [timeline = live_timeline_, id = message->item_id] { return backend::retry_send(timeline, id); });
}

// Pins are kept by event id, so a message that has none yet cannot be pinned. The failure text is
// chosen up front to match the direction.
void RoomView::set_pinned(const QString& event_id, bool pin) {
    if (!live_timeline_ || event_id.isEmpty()) return;
    run_room_action(pin ? kPinFailed : kUnpinFailed, [timeline = live_timeline_, id = event_id.toStdString(), pin] {
        return backend::set_event_pinned(timeline, id, pin);
    });
}

void RoomView::copy_message_text(const content::MessageEntry& message) {
    const auto text = message_copy_text(message);
    if (!text) return;  // the clipboard keeps what it had
    if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(qs(*text));
}

std::vector<std::string> RoomView::recent_emoji() const {
    return prefs_ ? prefs_->get().recent_emoji : std::vector<std::string>{};
}

// Qualified with room:: to reach the free function; the plain name would find this member.
bool RoomView::can_moderate() const { return room::can_moderate(room_.is_direct, members_, session_->user_id); }

void RoomView::set_notification_mode(content::RoomNotifyMode mode) {
    // Remembered so that a refusal can put the old choice back.
    const auto previous = room_.notify_mode;
    room_.notify_mode = mode;  // checked in the menu before the server answers
    emit roomChanged();
    tasks_.start([this, mode, previous]() -> ViewCoroutine {
        std::optional<Error> error;
        try {
            auto job = [client = session_->client, id = room_.room_id, mode] {
                return backend::set_room_notification_mode(client, id, mode);
            };
            auto task = runtime_.spawn(std::move(job));
            auto result = co_await std::move(task);
            if (!result) error = result.error();
        } catch (const std::exception&) {
            // After an interruption it is not known whether the server took the mode, so the
            // chosen one stays shown and no notice appears.
            co_return;  // the run time went away
        }
        if (!error) co_return;
        // The refused mode is not what the server has: show the one it kept, unless the user moved on.
        if (room_.notify_mode == mode) {
            // Example: the user goes from mode A to B and then to C, and B is refused. room_ now
            // holds C, so it is left alone; had it still held B, it would go back to A.
            room_.notify_mode = previous;
            emit roomChanged();
        }
        set_notice(QString::fromUtf8(kNotifyModeFailed) + qs(error->display()));
    });
}

// Computes the rights even when loading fails: context is then empty, and computed_rights decides
// what that means.
void RoomView::load_permissions() {
    if (!live_timeline_) return;
    tasks_.start([this, room = live_timeline_->room()]() -> ViewCoroutine {
        std::optional<roles::PowerLevelContext> context;
        try {
            auto job = [room] { return backend::load_roles(room); };
            auto task = runtime_.spawn(std::move(job));
            auto result = co_await std::move(task);
            // Two checks: the call succeeded, and it actually returned a context.
            if (result && *result) context = std::move(**result);
        } catch (const std::exception&) {
        }
        computed_rights_ = computed_rights(context);
        emit rightsChanged();
    });
}

// Handles two menu entries by their id and ignores the others. The readers come from rows already
// in the model and open at once; the source has to be fetched first.
void RoomView::show_event_source(const QString& entry, const QString& row_id) {
    if (entry == QLatin1String("m-readers")) {
        auto readers = message_readers(model_->rows(), row_id.toStdString(), member_profiles_);
        if (!readers) return;
        RoomViewEvent event{RoomViewEvent::Kind::OpenEventDetails, {}, {}, {}, {}};
        event.details = EventDetails(std::move(*readers));
        emit viewEvent(event);
        return;
    }
    if (entry != QLatin1String("m-source")) return;
    const auto* message = find_message(row_id);
    if (!message || !message->event_id || !live_timeline_) return;
    tasks_.start([this, timeline = live_timeline_, id = message->event_id->str()]() -> ViewCoroutine {
        std::optional<Result<backend::EventSource>> result;
        try {
            auto job = [timeline, id] { return backend::fetch_event_source(timeline, id); };
            auto task = runtime_.spawn(std::move(job));
            result.emplace(co_await std::move(task));
        } catch (const std::exception&) {
            result.emplace(std::unexpected(Error(kInterrupted)));
        }
        // The details of the error go to the log, while the user sees only the general text.
        if (!*result) {
            logger()->warn("исходник: {}", result->error().display());
            set_notice(QString::fromUtf8(kSourceUnavailable));
            co_return;
        }
        RoomViewEvent event{RoomViewEvent::Kind::OpenEventDetails, {}, {}, {}, {}};
        event.details = EventDetails(
            EventSourceDetails{id, (*result)->json_text, (*result)->encrypted, (*result)->algorithm});
        emit viewEvent(event);
    });
}

// Acts on what classify_link makes of the address and not on the raw text.
void RoomView::open_link(const QString& href) {
    const auto target = classify_link(href.toStdString());
    switch (target.kind) {
        case LinkTarget::Kind::None: return;  // not a web, mail or Matrix link: never handed on
        case LinkTarget::Kind::Web: open_checked_url(target.target); return;
        case LinkTarget::Kind::User: {
            const auto profile = member_profiles_.find(target.target);
            // Someone who is not in the loaded member list still opens, with an empty name.
            const QString name = profile == member_profiles_.end() ? QString() : qs(profile->second.display_name);
            emit_details_event(qs(target.target), name, {});
            return;
        }
        case LinkTarget::Kind::Room:
            // A link to the room already shown does not open it again: with an event it jumps
            // there, without one it does nothing.
            if (target.target == room_.room_id) {
                if (target.event_id) jump_to_event(qs(*target.event_id));
                return;
            }
            // Another room is beyond this view, so the request goes out as a signal, with an empty
            // event id when the link names none.
            emit openRoomRequested(qs(target.target), target.event_id ? qs(*target.event_id) : QString());
            return;
    }
}

void RoomView::open_sender(const QString& item_id) {
    const auto* message = find_message(item_id);
    if (!message) return;
    // The name and avatar come from the message itself, so this works for senders who are missing
    // from the member list.
    emit_details_event(qs(message->sender_id.view()), qs(message->sender_name.view()),
                       message->sender_avatar ? qs(message->sender_avatar->view()) : QString());
}

QVariantMap RoomView::reaction_tooltip(const QString& key, const QStringList& senders, int count) const {
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(senders.size()));
    for (const auto& s : senders) ids.push_back(s.toStdString());
    // A negative count would turn into a huge unsigned number, so it is raised to 0 first.
    const auto tooltip = reaction_tooltip_names(key.toStdString(), true, static_cast<std::uint64_t>(std::max(0, count)),
                                                std::move(ids), session_->user_id, member_profiles_);
    QVariantList people;
    for (const auto& p : tooltip.people) {
        QString avatar;
        // A person without an avatar gets an empty string, not an image address with no source.
        if (p.avatar_url && !p.avatar_url->empty()) {
            media::MediaRef ref;
            ref.source.uri = *p.avatar_url;
            avatar = media_image_url(ref, MediaImageBucket::Avatar);
        }
        people.push_back(QVariantMap{{QStringLiteral("userId"), qs(p.user_id)},
                                     {QStringLiteral("name"), qs(p.display_name)},
                                     {QStringLiteral("avatar"), avatar}});
    }
    return {{QStringLiteral("people"), people}, {QStringLiteral("more"), static_cast<qulonglong>(tooltip.more())}};
}

// ---- requests for MainView

void RoomView::toggle_info_panel() {
    // Read before the search is closed, as closing resets it. With a search open the button always
    // leads to the info panel, even if info_panel_open_ was already true; otherwise it flips the
    // panel.
    const bool searching = room_search_ != nullptr;
    close_room_search();
    info_panel_open_ = searching || !info_panel_open_;
    if (prefs_) prefs_->set_show_members(info_panel_open_);
    emit infoPanelChanged();
}

void RoomView::close_info_panel() {
    // The preference is written before the early return, so it is stored as off even when the
    // panel was not open, as in a direct chat.
    if (prefs_) prefs_->set_show_members(false);
    if (!info_panel_open_) return;
    info_panel_open_ = false;
    emit infoPanelChanged();
}

// Asks for the room settings. This and the similar requests below wait for an open timeline.
void RoomView::emit_view_event() {
    if (!live_timeline_) return;
    emit viewEvent(RoomViewEvent{RoomViewEvent::Kind::OpenRoomSettings, {}, {}, {}, {}});
}

void RoomView::request_poll_composer() {
    if (!live_timeline_) return;
    emit viewEvent(RoomViewEvent{RoomViewEvent::Kind::OpenPollComposer, {}, {}, {}, {}});
}

void RoomView::emit_packs_event() {
    if (!live_timeline_) return;
    emit viewEvent(RoomViewEvent{RoomViewEvent::Kind::OpenPacks, {}, {}, {}, {}});
}

void RoomView::emit_list_event() {
    if (!live_timeline_) return;
    emit viewEvent(RoomViewEvent{RoomViewEvent::Kind::OpenInvite, {}, {}, {}, {}});
}

void RoomView::emit_access_event(int tab) {
    if (!live_timeline_) return;
    RoomViewEvent event{RoomViewEvent::Kind::OpenAccess, {}, {}, {}, {}};
    // Any value other than 1 falls back to tab 0.
    event.access_tab = tab == 1 ? 1 : 0;
    emit viewEvent(event);
}

void RoomView::emit_details_event(const QString& user_id_text, const QString& display_name, const QString& avatar_url) {
    if (!live_timeline_) return;
    const std::string user_id = user_id_text.toStdString();
    const std::string& own = session_->user_id;
    // Gives no value for someone outside members_, which is also the case for everyone until the
    // list has loaded.
    const auto rank_of = [&](const std::string& id) -> std::optional<backend::MemberRank> {
        for (const auto& m : members_)
            if (m.user_id == id) return m.rank;
        return std::nullopt;
    };
    RoomViewEvent event{RoomViewEvent::Kind::OpenProfile, user_id, display_name.toStdString(), {}, rank_of(user_id)};
    // Smaller numbers rank higher. An own rank that is not known counts as 3, which is never
    // enough to moderate.
    const backend::MemberRank own_rank = rank_of(own).value_or(3);
    // Moderation needs a strictly higher rank than the target: own 1 against 2 passes, 1 against 1
    // does not. It is also off in direct chats, on oneself and when the target's rank is unknown.
    event.can_moderate = !room_.is_direct && user_id != own && own_rank < 3 && event.rank && own_rank < *event.rank;
    // An avatar passed by the caller wins over the one in the member profile.
    if (!avatar_url.isEmpty()) event.avatar_url = avatar_url.toStdString();
    else if (const auto it = member_profiles_.find(user_id); it != member_profiles_.end())
        event.avatar_url = it->second.avatar_url;
    emit viewEvent(event);
}

// ---- the header

QString RoomView::room_id() const { return qs(room_.room_id); }
QString RoomView::room_name() const { return qs(room_.name.view()); }
QString RoomView::subtitle() const { return qs(room_subtitle(room_)); }
QString RoomView::jump_badge_text() const { return qs(jump_badge(room_)); }

// A direct chat is keyed by the partner's id; without a known partner it uses the room id like any
// other room.
QString RoomView::colour_key() const {
    if (room_.is_direct && room_.dm_user_id) return qs(room_.dm_user_id->view());
    return qs(room_.room_id);
}

QString RoomView::avatar_source() const {
    // An avatar address that is present but empty counts as none.
    if (!room_.avatar_url || room_.avatar_url->view().empty()) return {};
    media::MediaRef ref;
    ref.source.uri = room_.avatar_url->str();
    return media_image_url(ref, MediaImageBucket::Avatar);
}

// There is one notice at a time; a new one replaces the last.
void RoomView::set_notice(QString text) {
    notice_ = std::move(text);
    emit noticeChanged();
}

void RoomView::toggle_room_search() {
    if (room_search_) {
        close_room_search();
        return;
    }
    // The crawler takes this room first while its search is open.
    session_->watches->search_room.set(room_.room_id);
    room_search_ = std::make_unique<search::MessageSearch>(runtime_, session_->search_index, session_->watches,
                                                           room_.room_id);
    emit roomSearchChanged();
}

void RoomView::close_room_search() {
    if (!room_search_) return;
    // The watch is cleared first, so the session stops favouring this room. release() then empties
    // room_search_ before the signal, so handlers that read it find no search, while the object
    // itself lives until the event loop deletes it.
    session_->watches->search_room.set(std::nullopt);
    // The panel's QML lets go at the signal; the search goes after that.
    room_search_.release()->deleteLater();
    emit roomSearchChanged();
}

}  // namespace kivo::ui::room
