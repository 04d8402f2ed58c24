/*
 * Drives the dialog that confirms a device, by comparing emoji or decimals with another device or
 * by entering a recovery key, and that shows a newly created key until it is kept. Calls from the
 * UI and updates from the channel move the same mode and phase, and screen() derives from them
 * what is shown. flow_ names the verification in progress; progress updates with another id are
 * dropped. Answers from ops_ arrive in coroutines, possibly after the person has moved on, so a
 * request carries a generation number. The key file functions block and are therefore called
 * through spawn_blocking().
 */
#include "ui/security/security_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSaveFile>

#include "core/log.h"
#include "core/unicode.h"
#include "core/utf8.h"

namespace kivo::ui::security_view {

namespace {

using security::SecurityUpdate;
using Kind = SecurityUpdate::Kind;

constexpr const char* kMismatchExplained =
    "Символы не совпали — возможно, соединение перехвачено. Ключи не переданы. Попробуйте ещё раз или "
    "используйте ключ восстановления.";

QString qs(const std::string& s) { return QString::fromStdString(s); }

void wipe(std::string& s) {
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}

// A phase in which a verification may be running at the service.
bool verifying(SecurityView::Phase p) {
    using P = SecurityView::Phase;
    switch (p) {
        case P::RequestSent:
        case P::IncomingRequest:
        case P::Preparing:
        case P::CompareEmoji:
        case P::CompareDecimals:
        case P::Waiting:
        // A refused accept_request() ends in Failed without clearing flow_, so leaving that screen
        // still has a flow to cancel.
        case P::Failed: return true;
        default: return false;
    }
}

}  // namespace

// Has three outcomes: an error for a file that can't be read or is too large, an empty optional
// for bytes that are not UTF-8, and otherwise the text without surrounding white space.
Result<std::optional<std::string>> read_key_file(const std::string& path) {
    // Without blocking: a FIFO must not hold a thread.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(std::string(kKeyFileUnreadable) + std::generic_category().message(errno));
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asks about the open descriptor, not the path, so the file checked is the file read even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return fail(std::string(kKeyFileUnreadable) + std::generic_category().message(errno));
    if (!S_ISREG(st.st_mode)) return fail(std::string(kKeyFileUnreadable) + "это не файл");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxKeyFileBytes) return fail(kKeyFileTooLarge);
    // The spare byte reveals growth: a file of exactly kMaxKeyFileBytes leaves it unused and
    // passes, a longer one fills it and is refused after the loop.
    std::string bytes(kMaxKeyFileBytes + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
        // A signal interrupted the read before any data came; nothing is lost by trying again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            wipe(bytes);
            return fail(std::string(kKeyFileUnreadable) + std::generic_category().message(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // It grew after the size check.
    if (got > kMaxKeyFileBytes) {
        wipe(bytes);
        return fail(kKeyFileTooLarge);
    }
    // Cuts off the unused zero bytes, which would otherwise count as part of the text.
    bytes.resize(got);
    if (!utf8::is_valid(bytes)) {
        wipe(bytes);
        return std::optional<std::string>();
    }
    std::string trimmed = unicode::trim_white_space(bytes);
    wipe(bytes);
    return std::optional<std::string>(std::move(trimmed));
}

// QSaveFile writes to a temporary file and puts it in place of the target on commit(), so a
// failure on the way leaves an earlier file at that path as it was.
Result<void> write_key_file(const std::string& path, const std::string& key) {
    QSaveFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly)) return fail(kNewKeyNotSaved);
    // Private before a byte of the key is in it.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The line end does no harm on the way back: read_key_file() trims it.
    const std::string text = key + "\n";
    const auto written = file.write(text.data(), static_cast<qint64>(text.size()));
    // A short write skips commit(), and the unfinished file is discarded with the QSaveFile.
    if (written != static_cast<qint64>(text.size()) || !file.commit()) return fail(kNewKeyNotSaved);
    return {};
}

SecurityView::SecurityView(Runtime runtime, std::shared_ptr<SecurityOps> ops, Channel<security::SecurityUpdate> updates,
                           QString server_label, bool open_on_start, std::chrono::milliseconds onboarding_timeout,
                           QObject* parent)
    : QObject(parent), runtime_(std::move(runtime)), ops_(std::move(ops)), server_label_(std::move(server_label)) {
    updates_task(std::move(updates));
    if (open_on_start) {
        mode_ = Mode::Onboarding;
        onboarding_timer_.setSingleShot(true);
        connect(&onboarding_timer_, &QTimer::timeout, this, [this] {
            // Gives up on onboarding only while the device state is still 0. Once a state has
            // arrived, or a new key is on screen, the timeout changes nothing.
            if (mode_ != Mode::Onboarding || verification_state_ != 0 || phase_ == Phase::ShowRecoveryKey) return;
            mode_ = Mode::Closed;
            emit changed();
        });
        onboarding_timer_.start(onboarding_timeout);
    }
}

SecurityView::~SecurityView() {
    wipe_key();
    new_key_.fill(QChar(u'\0'));
}

void SecurityView::updates_task(Channel<security::SecurityUpdate> updates) {
    view_task(this, [this, rx = std::move(updates)]() mutable -> ViewCoroutine {
        while (auto update = co_await rx.next()) apply_update(std::move(*update));
    });
}

// The order of the tests is the priority: a closed dialog shows nothing whatever its phase, and
// the skip question covers any phase without changing it, so hiding the question brings back the
// earlier screen.
SecurityView::Screen SecurityView::screen() const {
    if (mode_ == Mode::Closed) return Screen::None;
    if (confirm_skip_) return Screen::SkipConfirm;
    switch (phase_) {
        case Phase::Start:
            // Onboarding in state 0 shows Loading; with state 2 the same phase shows Choice. State
            // 1 closes onboarding in apply_update() instead.
            return mode_ == Mode::Onboarding && verification_state_ == 0 ? Screen::Loading : Screen::Choice;
        case Phase::Choose: return Screen::Choice;
        case Phase::KeyEntry: return Screen::KeyEntry;
        case Phase::RequestSent: return Screen::RequestSent;
        case Phase::IncomingRequest: return Screen::IncomingRequest;
        case Phase::Preparing: return Screen::Preparing;
        case Phase::CompareEmoji: return Screen::CompareEmoji;
        case Phase::CompareDecimals: return Screen::CompareDecimals;
        case Phase::Waiting: return Screen::Waiting;
        case Phase::Done: return Screen::Done;
        case Phase::Failed: return Screen::Failed;
        case Phase::ShowRecoveryKey: return Screen::NewRecoveryKey;
    }
    return Screen::Choice;
}

QVariantList SecurityView::emojis() const {
    QVariantList out;
    for (const auto& [symbol, name] : emojis_) out.push_back(QVariantMap{{"symbol", symbol}, {"name", name}});
    return out;
}

QString SecurityView::decimals_text() const {
    QStringList parts;
    for (auto n : decimals_) parts << QString::number(n);
    return parts.join(QStringLiteral("  "));
}

QString SecurityView::failed_text() const {
    // A mismatch is recognised only by this word in the failure text. If the message is reworded
    // without it, the person sees the message as it came instead of the longer explanation.
    if (failed_.contains(QStringLiteral("совпали"))) return QString::fromUtf8(kMismatchExplained);
    return failed_;
}

bool SecurityView::can_submit() const { return !busy_ && !unicode::trim_white_space(key_text_.toStdString()).empty(); }

// Leaving key entry ends the busy state, but staying in it does not. Code that sets KeyEntry must
// therefore set or clear busy_ itself, and set it to true only after this call.
void SecurityView::set_phase(Phase p) {
    phase_ = p;
    if (p != Phase::KeyEntry) busy_ = false;
}

// Detaches the view from the verification in progress. Clearing flow_ makes its later updates fail
// the id check in apply_update(). The new generation makes a late answer to request_verification()
// outdated: a request sent as generation 1 finds 2 here, and its id is then cancelled.
void SecurityView::cancel_running() {
    // An empty id cancels whatever runs: a request whose id has not come back yet.
    ops_->cancel_verification(std::exchange(flow_, std::string()));
    ++request_generation_;
    accept_task_.start([]() -> ViewCoroutine { co_return; });
}

void SecurityView::wipe_key() {
    if (key_text_.isEmpty()) return;
    key_text_.fill(QChar(u'\0'));
    key_text_.clear();
    emit keyTextChanged();
}

void SecurityView::set_key_error(std::optional<QString> error) { key_error_ = std::move(error); }

// Starts key entry afresh but keeps the text already typed. The empty coroutine takes the place of
// a recovery in progress, whose result belongs to the earlier attempt.
void SecurityView::key_entry(bool focus) {
    set_phase(Phase::KeyEntry);
    busy_ = false;
    key_error_.reset();
    recover_task_.start([]() -> ViewCoroutine { co_return; });
    emit changed();
    // Comes after changed(), so that the key entry screen is announced before its input is asked
    // to take the focus.
    if (focus) emit focusKeyInput();
}

void SecurityView::open() {
    // The new key stays on screen until it is kept: nobody has seen it anywhere else.
    if (phase_ == Phase::ShowRecoveryKey) {
        if (mode_ == Mode::Closed) mode_ = Mode::Opened;
        emit changed();
        return;
    }
    verifying_new_device_ = false;
    request_detail_.reset();
    set_phase(Phase::Choose);
    // Onboarding turns into an ordinary open dialog here, which escape() can close.
    mode_ = Mode::Opened;
    emit changed();
}

void SecurityView::open_key_entry() {
    open();
    // open() leaves a new key on screen, and key entry must not replace it either.
    if (phase_ != Phase::ShowRecoveryKey) key_entry(true);
}

void SecurityView::dismiss_banner() {
    banner_dismissed_ = true;
    emit changed();
}

// Shows the RequestSent screen at once and learns the flow id later, from the answer or from the
// first update that names it, whichever comes first.
void SecurityView::request_verification() {
    if (phase_ != Phase::Start && phase_ != Phase::Choose) return;
    set_phase(Phase::RequestSent);
    flow_.clear();
    emit changed();
    // Not replaced by a later request: every answer must be seen, so that a request the person
    // already left is cancelled rather than left running at the service.
    view_task(this, [this, generation = ++request_generation_]() -> ViewCoroutine {
        Result<std::string> result = fail("");
        try {
            auto task = ops_->request_self_verification();
            result = co_await std::move(task);
        } catch (const std::exception&) {
            co_return;  // the run time went away: nothing to show
        }
        const bool current = generation == request_generation_;
        if (!result) {
            // An error matters only to the person still waiting on this screen for this request.
            if (current && phase_ == Phase::RequestSent) {
                failed_ = qs(result.error().display());
                set_phase(Phase::Failed);
                emit changed();
            }
            co_return;
        }
        // Adopts the id only if this is the latest request, the person has not gone back to a
        // choice or to key entry, and no other flow has taken the place. Otherwise the flow is
        // cancelled, unless it is the one already in flow_.
        if (current && phase_ != Phase::Start && phase_ != Phase::Choose && phase_ != Phase::KeyEntry &&
            (flow_.empty() || flow_ == *result))
            flow_ = *result;  // updates may have named it already
        else if (flow_ != *result) ops_->cancel_verification(*result);
    });
}

void SecurityView::show_key_entry() {
    if (phase_ != Phase::ShowRecoveryKey) key_entry(true);
}

void SecurityView::skip_or_later() {
    // Onboarding is not left on the first click: screen() shows the skip question first. An opened
    // dialog closes directly.
    if (mode_ == Mode::Onboarding) {
        confirm_skip_ = true;
        emit changed();
        return;
    }
    cancel_flow();
}

void SecurityView::hide_skip_confirmation() {
    confirm_skip_ = false;
    emit changed();
}

// Closes the dialog from any phase except the display of a new key, which only finish_new_key()
// may end.
void SecurityView::cancel_flow() {
    if (phase_ == Phase::ShowRecoveryKey) return;
    // Must come before flow_ and the phase are reset, as it needs both. It is skipped outside a
    // verification, because an empty id would cancel whatever runs at the service.
    if (verifying(phase_)) cancel_running();
    flow_.clear();
    set_phase(Phase::Start);
    mode_ = Mode::Closed;
    verifying_new_device_ = false;
    confirm_skip_ = false;
    request_detail_.reset();
    key_error_.reset();
    recover_task_.start([]() -> ViewCoroutine { co_return; });
    wipe_key();
    emit changed();
}

// Leaves mode_ alone, so onboarding returns to its own choice and still asks before it is skipped.
void SecurityView::back_to_choice() {
    if (phase_ == Phase::ShowRecoveryKey) return;
    cancel_running();
    set_phase(Phase::Choose);
    emit changed();
}

void SecurityView::use_key_instead() {
    cancel_running();
    key_entry(true);
}

void SecurityView::accept_request() {
    if (phase_ != Phase::IncomingRequest) return;
    set_phase(Phase::Preparing);
    emit changed();
    // The flow id is copied, since flow_ can change while the answer is awaited.
    accept_task_.start([this, flow = flow_]() -> ViewCoroutine {
        Result<void> result;
        try {
            auto task = ops_->accept_incoming_request(flow);
            result = co_await std::move(task);
        } catch (const std::exception&) {
            co_return;
        }
        // Success moves nothing here: the emoji or decimals arrive as updates and set the next
        // phase.
        if (result) co_return;
        failed_ = qs(result.error().display());
        set_phase(Phase::Failed);
        emit changed();
    });
}

// Goes back from key entry. Unlike back_to_choice() it cancels no verification, only gives up the
// recovery attempt; the typed key stays for the next visit.
void SecurityView::show_choice() {
    if (phase_ == Phase::ShowRecoveryKey) return;
    recover_task_.start([]() -> ViewCoroutine { co_return; });
    set_phase(Phase::Choose);
    emit changed();
}

void SecurityView::load_key_file(const QUrl& file) {
    if (!file.isLocalFile()) return;
    key_file_task_.start([this, path = file.toLocalFile().toStdString()]() -> ViewCoroutine {
        std::optional<Result<std::optional<std::string>>> read;
        try {
            auto task = runtime_.spawn_blocking([path] { return read_key_file(path); });
            read = co_await std::move(task);
        } catch (const std::exception&) {
            co_return;
        }
        // Each star opens one layer: *read is the result, **read the optional that is empty for
        // non-text, and ***read the text itself.
        if (!*read) {
            if (phase_ == Phase::KeyEntry) {
                set_key_error(qs(read->error().display()));
                emit changed();
            }
            co_return;
        }
        if (!**read) co_return;  // not text: left as it was
        // A reference, so that the wipe below reaches the string held in the result and not a
        // copy.
        std::string& text = ***read;
        wipe_key();
        key_text_ = QString::fromStdString(text);
        wipe(text);
        if (phase_ == Phase::KeyEntry) key_error_.reset();
        emit keyTextChanged();
        emit changed();
    });
}

// Trims as can_submit() does, so a key of white space alone is ignored here as well. A second
// submit during a running attempt is dropped.
void SecurityView::submit_recovery_key() {
    std::string key = unicode::trim_white_space(key_text_.toStdString());
    if (key.empty()) return;
    if (phase_ == Phase::KeyEntry && busy_) {
        wipe(key);
        return;
    }
    set_phase(Phase::KeyEntry);
    key_error_.reset();
    // Set after set_phase(), which clears it only when leaving key entry.
    busy_ = true;
    emit changed();
    recover_task_.start([this, secret = mx::SecretString::take(key)]() mutable -> ViewCoroutine {
        Result<void> result;
        try {
            auto task = ops_->recover_with_key(std::move(secret));
            result = co_await std::move(task);
        } catch (const std::exception& e) {
            // An exception is shown like a refusal instead of ending the task silently; otherwise
            // busy_ would stay true and block another attempt.
            result = fail(e.what());
        }
        busy_ = false;
        if (result) {
            set_phase(Phase::Done);
            // The typed key is dropped only on success. After a refusal it stays in the field to
            // be corrected.
            wipe_key();
        } else {
            set_phase(Phase::KeyEntry);
            key_error_ = QString::fromUtf8(kKeyRejected) + qs(result.error().display());
        }
        emit changed();
    });
}

// A match shows Waiting at once, before the service confirms. On a mismatch the comparison stays
// on screen until the service reports the failure as an update.
void SecurityView::answer_sas(bool matches) {
    if (phase_ != Phase::CompareEmoji && phase_ != Phase::CompareDecimals) return;
    if (matches) {
        set_phase(Phase::Waiting);
        emit changed();
    }
    ops_->confirm_sas(flow_, matches);
}

void SecurityView::set_key_text(const QString& text) {
    // Stops the round trip when the input field writes back the text it has just been given.
    if (text == key_text_) return;
    key_text_ = text;
    if (phase_ == Phase::KeyEntry) key_error_.reset();
    emit keyTextChanged();
    emit changed();
}

void SecurityView::toggle_key_shown() {
    key_shown_ = !key_shown_;
    emit changed();
}

// Tells the caller whether the key press was used. Onboarding refuses it, so it can't be skipped
// without the question; on an opened new-key screen it returns true although cancel_flow() changes
// nothing.
bool SecurityView::escape() {
    if (mode_ != Mode::Opened) return false;
    cancel_flow();
    return true;
}

// Takes over the dialog from whatever phase it is in and opens it if closed, since the key has to
// be seen. Marks and notes from an earlier key are reset with it.
void SecurityView::show_new_key(mx::SecretString key) {
    new_key_.fill(QChar(u'\0'));
    new_key_ = QString::fromUtf8(key.view().data(), static_cast<qsizetype>(key.view().size()));
    key.clear();
    new_key_copied_ = false;
    new_key_kept_ = false;
    new_key_note_.clear();
    new_key_note_error_ = false;
    // Otherwise screen() would put the skip question in front of the key.
    confirm_skip_ = false;
    set_phase(Phase::ShowRecoveryKey);
    if (mode_ == Mode::Closed) mode_ = Mode::Opened;
    emit changed();
}

void SecurityView::copy_new_key() {
    if (phase_ != Phase::ShowRecoveryKey) return;
    if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(new_key_);
    new_key_copied_ = true;
    emit changed();
}

void SecurityView::save_new_key(const QUrl& file) {
    if (phase_ != Phase::ShowRecoveryKey) return;
    if (!file.isLocalFile()) {
        new_key_note_error_ = true;
        new_key_note_ = QString::fromUtf8(kNewKeyNotSaved);
        emit changed();
        return;
    }
    const QString path = file.toLocalFile();
    // The task holds its own copy of the key, so the write does not depend on new_key_, which
    // finish_new_key() clears.
    save_key_task_.start([this, path, key = mx::SecretString(new_key_.toStdString())]() -> ViewCoroutine {
        bool written = false;
        try {
            auto task = runtime_.spawn_blocking(
                [path = path.toStdString(), key] { return write_key_file(path, std::string(key.view())).has_value(); });
            written = co_await std::move(task);
        } catch (const std::exception&) {
            written = false;
        }
        new_key_note_error_ = !written;
        // Names the file without its folder.
        new_key_note_ = written ? QString::fromUtf8(kNewKeySaved).arg(QFileInfo(path).fileName())
                                : QString::fromUtf8(kNewKeyNotSaved);
        emit changed();
    });
}

void SecurityView::set_new_key_kept(bool kept) {
    if (phase_ != Phase::ShowRecoveryKey || kept == new_key_kept_) return;
    new_key_kept_ = kept;
    emit changed();
}

void SecurityView::finish_new_key() {
    // The person must have ticked that the key is kept, because after this the view no longer has
    // it.
    if (phase_ != Phase::ShowRecoveryKey || !new_key_kept_) return;
    new_key_.fill(QChar(u'\0'));
    new_key_.clear();
    new_key_kept_ = false;
    new_key_copied_ = false;
    new_key_note_.clear();
    // A save still in progress loses its task, so its note can't appear after the dialog has
    // finished.
    save_key_task_.start([]() -> ViewCoroutine { co_return; });
    // Runs to its end on the client thread even when the dialog is gone by then.
    view_task(this, [ops = ops_]() -> ViewCoroutine {
        auto forgot = co_await ops->forget_new_recovery_key();
        // A failure is only logged; the dialog closes without waiting for this answer.
        if (!forgot)
            log::get("kivo::security")
                ->warn("подтверждение: ключ восстановления не удалён: {}", forgot.error().display());
    });
    set_phase(Phase::Start);
    mode_ = Mode::Closed;
    emit changed();
}

// Works in two stages. The first switch handles updates that need no running flow and returns for
// each of them; the rest pass the flow check and then move the phase in the second switch.
void SecurityView::apply_update(SecurityUpdate u) {
    switch (u.kind) {
        case Kind::RecoveryKeyCreated: show_new_key(std::move(u.recovery_key)); return;
        case Kind::OwnDeviceState:
            verification_state_ = u.state;
            // Already confirmed, so there is nothing to ask. If the person has started something,
            // the phase is no longer Start and the dialog stays open.
            if (u.state == 1 && mode_ == Mode::Onboarding && phase_ == Phase::Start) mode_ = Mode::Closed;
            emit changed();
            return;
        case Kind::RequestReceived:
            // Done and Failed count as busy too: a new request is taken only once the person has
            // left those screens.
            if (phase_ != Phase::Start && phase_ != Phase::Choose) {
                // Busy with something else: the other device learns at once.
                if (u.flow_id != flow_) ops_->cancel_verification(u.flow_id);
                return;
            }
            flow_ = u.flow_id;
            // In state 1 this device is already confirmed, so the request is about the other one;
            // in any other state it is false.
            verifying_new_device_ = verification_state_ == 1;
            request_detail_ = qs(u.device_id);
            device_name_ = qs(u.device_name);
            set_phase(Phase::IncomingRequest);
            if (mode_ == Mode::Closed) mode_ = Mode::Opened;
            emit changed();
            return;
        default: break;
    }
    // Our own request: its id may still be on its way back.
    if (flow_.empty() && phase_ == Phase::RequestSent) flow_ = u.flow_id;
    // The test for empty is needed as well: without it, an update with no id would match when no
    // flow is running.
    if (u.flow_id != flow_ || flow_.empty()) return;
    switch (u.kind) {
        case Kind::RequestReady:
            // A late or repeated update must not take the person from the comparison back to
            // Preparing.
            if (phase_ != Phase::RequestSent && phase_ != Phase::IncomingRequest) return;
            set_phase(Phase::Preparing);
            break;
        case Kind::SasEmojis:
            emojis_.clear();
            for (auto& [symbol, name] : u.emojis) emojis_.emplace_back(qs(symbol), qs(name));
            set_phase(Phase::CompareEmoji);
            break;
        case Kind::SasDecimals:
            decimals_ = u.decimals;
            set_phase(Phase::CompareDecimals);
            break;
        case Kind::SasConfirmed: set_phase(Phase::Waiting); break;
        case Kind::VerificationDone:
            // Ends the flow for this view: anything further with this id is dropped by the check
            // above.
            flow_.clear();
            set_phase(Phase::Done);
            break;
        case Kind::VerificationFailed:
            // The person has left the verification or it is already done, so a late failure must
            // not replace the current screen.
            if (phase_ == Phase::Start || phase_ == Phase::Choose || phase_ == Phase::KeyEntry || phase_ == Phase::Done)
                return;
            flow_.clear();
            failed_ = qs(u.text);
            set_phase(Phase::Failed);
            break;
        // These returned in the first switch. Naming them instead of writing a default lets the
        // compiler warn when a new kind is not handled here.
        case Kind::OwnDeviceState:
        case Kind::RequestReceived:
        case Kind::RecoveryKeyCreated: return;
    }
    emit changed();
}

}  // namespace kivo::ui::security_view
