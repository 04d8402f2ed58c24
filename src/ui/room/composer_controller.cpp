/*
 * Holds the state of the message composer and turns it into calls on the host. Text arrives
 * through set_text(), or is changed from this side by replace_text(), which also announces the new
 * text and cursor with textReplaced; both then update the typing notice and the mention query. A
 * reply or an edit can be the target, and starting one drops the other. send_message() empties
 * this state into an outgoing text or attachment batch, and the restore methods put back what
 * failed, but only into an empty composer. Cursor and selection count UTF-16 units, while mention
 * and markdown work uses UTF-8 bytes, so offsets are converted at each crossing.
 */
#include "ui/room/composer_controller.h"

#include <unistd.h>

#include <algorithm>

#include <QBuffer>
#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QImage>
#include <QInputMethod>
#include <QMimeData>

#include "backend/attachments.h"
#include "core/log.h"
#include "core/outside_text.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "platform/platform.h"
#include "ui/room/markdown_format.h"
#include "ui/room/room_rules.h"
#include "ui/room/utf16.h"

namespace kivo::ui::room {

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

auto logger() { return log::get("kivo::ui::room"); }

constexpr const char* kCaptionPlaceholder = "Добавьте подпись…";

// The copied image's own bytes by their type, written as they are (no re-encoding).
struct ImageFormat {
    const char* mime;
    const char* extension;
};
// Order matters: paste() takes the first type the clipboard offers, so PNG wins when several are
// present.
constexpr ImageFormat kPastedFormats[] = {
    {"image/png", "png"}, {"image/jpeg", "jpg"}, {"image/webp", "webp"}, {"image/gif", "gif"}};

}  // namespace

// Deletes only files marked as pasted, which were written by save_pasted_image(); files the user
// attached from disk are left alone. Errors are ignored, so an already missing file does no harm.
void remove_pasted_files(const std::vector<PendingAttachment>& files) {
    for (const auto& f : files) {
        if (!f.pasted) continue;
        std::error_code ec;
        std::filesystem::remove(f.path, ec);
    }
}

ComposerController::ComposerController(ComposerHost* host, QString placeholder, ComposerTimings timings,
                                       QObject* parent)
    : QObject(parent),
      host_(host),
      timings_(timings),
      placeholder_(std::move(placeholder)),
      mentions_(new MentionListModel(this)),
      attachments_(new AttachmentListModel(this)) {
    typing_idle_.setSingleShot(true);
    connect(&typing_idle_, &QTimer::timeout, this, &ComposerController::end_typing_notice);
}

// The trimmed text decides whether the composer counts as empty and is what gets sent; text_ keeps
// the blanks as typed.
std::string ComposerController::composer_text() const { return unicode::trim_white_space(text_.toStdString()); }

// Attachments do not count during an edit, because send_message() then sends the text alone. An
// edit with empty text therefore cannot be sent.
bool ComposerController::can_send() const {
    return host_->has_timeline() && (!composer_text().empty() || (!editing_ && attachments_->rowCount() > 0));
}

QString ComposerController::placeholder() const {
    return attachments_->rowCount() > 0 ? QString::fromUtf8(kCaptionPlaceholder) : placeholder_;
}

QString ComposerController::target_title() const {
    if (editing_) return QStringLiteral("Редактирование");
    if (reply_to_) return QStringLiteral("Ответ: ") + qs(unicode::isolate_outside_text(reply_to_->sender_name));
    return {};
}

QString ComposerController::target_summary() const {
    if (editing_) return qs(editing_->summary);
    if (reply_to_) return qs(reply_to_->summary);
    return {};
}

// A negative cursor means the position is unknown: the selection stays as it was and any open
// mention query is dropped. No textReplaced is emitted here, unlike in replace_text().
void ComposerController::set_text(const QString& text, int cursor) {
    if (text == text_) return;
    // Has to be read before text_ changes, so that stateChanged goes out only when sending becomes
    // possible or impossible.
    const bool could_send = can_send();
    text_ = text;
    if (cursor >= 0) selection_start_ = selection_end_ = cursor;
    emit textChanged();
    update_typing_notice();
    update_mention_query(cursor);
    if (could_send != can_send()) emit stateChanged();
}

// The quote goes to the end of the text after an empty line, whatever the cursor position; a text
// of blanks only is replaced by it.
void ComposerController::insert_quote(const QString& block) {
    const QString text = text_.trimmed().isEmpty() ? block : text_ + QStringLiteral("\n\n") + block;
    replace_text(text, static_cast<int>(text.size()));
    emit focusRequested();
}

void ComposerController::insert_text(const QString& text) {
    const auto size = static_cast<int>(text_.size());
    // The selection may run backwards or reach past a text that has since become shorter, so it is
    // ordered and clamped. Inserting "X" into "hello" with selection 4..2 replaces 2..4, giving
    // "heXo" with the cursor at 3.
    const int start = std::clamp(std::min(selection_start_, selection_end_), 0, size);
    const int end = std::clamp(std::max(selection_start_, selection_end_), 0, size);
    QString next = text_;
    next.replace(start, end - start, text);
    replace_text(next, start + static_cast<int>(text.size()));
    emit focusRequested();
}

void ComposerController::set_selection(int start, int end) {
    selection_start_ = std::max(0, start);
    selection_end_ = std::max(0, end);
}

void ComposerController::replace_text(const QString& text, int cursor) {
    const bool changed = text != text_;
    const bool could_send = can_send();
    text_ = text;
    selection_start_ = selection_end_ = cursor;
    // Emitted even when the text is the same, so that the cursor still moves; the remaining
    // updates are needed only for a real change.
    emit textReplaced(text_, cursor);
    if (!changed) return;
    emit textChanged();
    update_typing_notice();
    update_mention_query(cursor);
    if (could_send != can_send()) emit stateChanged();
}

// Returns true when the key was taken. The open mention list is asked first, so Enter picks a
// member instead of sending and Escape closes the list instead of dropping the reply or edit.
bool ComposerController::handle_key(int key, int modifiers) {
    const auto mods = Qt::KeyboardModifiers(modifiers);
    const bool shift = mods.testFlag(Qt::ShiftModifier);
    if (handle_mention_key(key, mods)) return true;
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Enter sends when its Shift differs from the preference; otherwise the TextArea
            // breaks the line. Ctrl+Enter counts as Enter.
            if (shift == host_->send_on_enter()) return false;
            // With the preference on, plain Enter gets here and Shift+Enter does not; with it off,
            // the reverse.
            send_message();
            return true;
        case Qt::Key_Up: {
            // With text present, Up is left alone so that it can move the cursor; an empty
            // composer opens the last editable message instead.
            if (!composer_text().empty()) return false;
            const auto* message = host_->last_editable_message();
            if (!message) return false;
            start_edit(*message);
            return true;
        }
        case Qt::Key_Escape:
            if (!has_target()) return false;
            cancel_reply_or_edit();
            return true;
        case Qt::Key_B:
        case Qt::Key_I:
            if (!mods.testFlag(Qt::ControlModifier) || shift || mods.testFlag(Qt::AltModifier)) return false;
            apply_markdown(key == Qt::Key_B ? "**" : "_", key == Qt::Key_B ? "**" : "_", false);
            return true;
        case Qt::Key_V:
            if (!mods.testFlag(Qt::ControlModifier) || mods.testFlag(Qt::AltModifier)) return false;
            // The result is passed on: false means no file or picture was taken, so the key stays
            // available for an ordinary text paste.
            return paste_clipboard();
        case Qt::Key_Insert:
            if (mods != Qt::ShiftModifier) return false;
            return paste_clipboard();
        default: return false;
    }
}

// Sends attachments with the text as caption, or else the text as an edit or a message. With
// neither attachments nor text it returns early and leaves the reply or edit target in place.
void ComposerController::send_message() {
    // A word still in the input method belongs to the message.
    if (auto* im = QGuiApplication::inputMethod()) im->commit();
    host_->return_to_live_timeline();
    typing_idle_.stop();
    // The exchange clears the mark and tells whether a notice was out, so "stopped typing" is sent
    // only after a "typing" one. Clearing it here also keeps the later replace_text() from sending
    // it a second time.
    if (std::exchange(typing_sent_at_, std::nullopt)) host_->send_typing(false);
    // Copied after the input method's commit, which may still change the text, and before
    // replace_text() empties it.
    std::string text = composer_text();
    if (!host_->has_timeline()) return;
    // During an edit the attachments stay in the list and only the edited text goes out.
    if (attachments_->rowCount() > 0 && !editing_) {
        // The batch takes files, caption and reply out of the composer before anything is cleared,
        // so the host gets the complete set.
        OutgoingAttachments batch{attachments_->take_all(), std::move(text), std::exchange(reply_to_, std::nullopt)};
        replace_text({}, 0);
        attachments_changed();
        host_->send_attachments(std::move(batch));
        emit stateChanged();
        return;
    }
    if (text.empty()) return;
    // The labels picked from the mention list are resolved here, so the picks can be cleared only
    // afterwards.
    auto rewritten = rewrite_mentions(text, picked_mentions_);
    picked_mentions_.clear();
    close_mentions();
    OutgoingText out;
    out.text = std::move(rewritten.text);
    if (editing_) {
        out.edit = std::exchange(editing_, std::nullopt);
    } else {
        out.reply = std::exchange(reply_to_, std::nullopt);
        out.mentions = std::move(rewritten.user_ids);
    }
    replace_text({}, 0);
    host_->send_text(std::move(out));
    // Needed besides the signals of replace_text(), because the target has gone too.
    emit stateChanged();
}

// A message without an event id cannot be replied to and is ignored. A draft survives the start of
// a reply, but text that belonged to an edit is removed with that edit.
void ComposerController::start_reply(const content::MessageEntry& message) {
    if (!message.event_id) return;
    ReplyTarget target{message.event_id->str(), message.sender_name.str(), message_summary_text(message)};
    if (std::exchange(editing_, std::nullopt)) replace_text({}, 0);
    reply_to_ = std::move(target);
    emit stateChanged();
    emit focusRequested();
}

// Replaces whatever is in the composer with the message's plain text; the earlier draft is not
// kept. Messages that cannot be edited or have no plain text are ignored.
void ComposerController::start_edit(const content::MessageEntry& message) {
    if (!message.can_edit || !message.plain_text) return;
    editing_ = EditTarget{message.item_id, message_summary_text(message)};
    reply_to_.reset();
    const QString text = qs(message.plain_text->view());
    replace_text(text, static_cast<int>(text.size()));
    emit stateChanged();
    emit focusRequested();
}

void ComposerController::cancel_reply_or_edit() {
    // Only an edit takes its text along, since that text was the old message; a reply's draft
    // remains as an ordinary message.
    if (std::exchange(editing_, std::nullopt)) replace_text({}, 0);
    reply_to_.reset();
    emit stateChanged();
}

// Puts an edit back after its sending failed, unless the user has meanwhile typed something or
// chosen another target; then the old edit is dropped.
void ComposerController::restore_failed_edit(EditTarget target, const std::string& text) {
    if (has_target() || !composer_text().empty()) return;
    editing_ = std::move(target);
    const QString restored = qs(text);
    replace_text(restored, static_cast<int>(restored.size()));
    emit stateChanged();
}

// ---- mentions

void ComposerController::update_mention_query(int cursor) {
    std::optional<MentionQuery> query;
    if (cursor >= 0) {
        const std::string utf8 = text_.toStdString();
        // The cursor is converted to bytes before the search: at the end of "Привет @" it is 8 in
        // UTF-16 units but 14 in UTF-8.
        query = find_mention_query(utf8, utf8_offset(text_, cursor));
    }
    // The highlighted row survives as long as the query text is the same; a different query starts
    // again at the first row.
    const bool keep = query && mention_query_ && query->query == mention_query_->query;
    mention_query_ = std::move(query);
    if (!keep) mention_selected_ = 0;
    refresh_mentions();
}

void ComposerController::refresh_mentions() {
    std::vector<backend::RoomMemberEntry> rows;
    // Without a query the rows stay empty, which is how close_mentions() clears the list.
    if (mention_query_) rows = mention_candidates(*mention_query_, host_->mention_members(), host_->own_user_id());
    mentions_->set_rows(std::move(rows), mention_selected_);
    if (std::exchange(mentions_shown_, mentions_open()) != mentions_shown_) emit mentionsChanged();
}

void ComposerController::close_mentions() {
    if (!mention_query_) return;
    mention_query_.reset();
    refresh_mentions();
}

// Handles keys only while the list is open. Up and Down wrap around: with 3 rows, Up from row 0
// gives (0 - 1 + 3) % 3 = 2, and Down from row 2 gives 0. Adding n keeps the remainder from going
// negative.
bool ComposerController::handle_mention_key(int key, Qt::KeyboardModifiers mods) {
    if (!mentions_open()) return false;
    const int n = static_cast<int>(mentions_->rows().size());
    switch (key) {
        case Qt::Key_Up: mention_selected_ = (mention_selected_ - 1 + n) % n; break;
        case Qt::Key_Down: mention_selected_ = (mention_selected_ + 1) % n; break;
        case Qt::Key_Escape: close_mentions(); return true;
        case Qt::Key_Return:
        case Qt::Key_Enter: insert_mention(-1); return true;
        case Qt::Key_Tab:
            // Shift+Tab is not taken, so it can still move the focus backwards.
            if (mods.testFlag(Qt::ShiftModifier)) return false;
            insert_mention(-1);
            return true;
        default: return false;
    }
    mentions_->set_selected(mention_selected_);
    return true;
}

void ComposerController::hover_mention(int row) {
    if (row < 0 || row >= static_cast<int>(mentions_->rows().size()) || row == mention_selected_) return;
    mention_selected_ = row;
    mentions_->set_selected(row);
}

// Replaces the typed query with the member's label and a space; a negative row means the
// highlighted one. Candidates are computed again from the host's current members, so the row is
// checked against this new list and not against the one on screen.
void ComposerController::insert_mention(int row) {
    if (!mention_query_) return;
    const auto candidates = mention_candidates(*mention_query_, host_->mention_members(), host_->own_user_id());
    const int pick = row >= 0 ? row : mention_selected_;
    if (pick < 0 || pick >= static_cast<int>(candidates.size())) return;
    const auto& member = candidates[static_cast<std::size_t>(pick)];
    const std::string label = mention_label(member, host_->mention_members());
    // Taken out as a copy, because replace_text() below runs the mention search again and
    // overwrites mention_query_.
    const MentionQuery query = *std::exchange(mention_query_, std::nullopt);
    std::string utf8 = text_.toStdString();
    if (utf8.size() >= query.cursor_offset) {
        // For "hi @an" with offsets 3 and 6 and the label "@Anna" the text becomes "hi @Anna " and
        // the cursor lands at 3 + 5 + 1 = 9, after the space.
        utf8.replace(query.at_offset, query.cursor_offset - query.at_offset, label + " ");
        const std::size_t cursor = query.at_offset + label.size() + 1;
        replace_text(qs(utf8), static_cast<int>(utf16_position(utf8, cursor)));
    }
    // A label is remembered once, with the user id of its first pick; the entries wait for
    // send_message(), which passes them to rewrite_mentions().
    const bool known = std::any_of(picked_mentions_.begin(), picked_mentions_.end(),
                                   [&](const PickedMention& p) { return p.label == label; });
    if (!known) picked_mentions_.push_back({label, member.user_id});
    // Cleared again, since replace_text() may have found a query at the new cursor and would leave
    // the list open.
    mention_query_.reset();
    refresh_mentions();
    emit focusRequested();
}

// ---- attachments

void ComposerController::attachments_changed() {
    emit attachmentsChanged();
    emit placeholderChanged();
    emit stateChanged();
}

// Returns false for anything but an existing regular file and for a path already in the list. A
// caller that created the file has to delete it in that case.
bool ComposerController::add_attachment(const std::filesystem::path& path, bool pasted) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    const auto normal = path.lexically_normal();
    for (const auto& a : attachments_->items())
        if (a.path.lexically_normal() == normal) return false;
    PendingAttachment a;
    a.id = next_attachment_id_++;
    a.path = path;
    const auto u8 = path.filename().u8string();
    // File names are arbitrary bytes on Linux, so they are made valid UTF-8 before being shown.
    a.name = utf8::to_valid(std::string(u8.begin(), u8.end()));
    // If the size cannot be read, the field keeps its default and the file is attached all the
    // same.
    if (const auto size = std::filesystem::file_size(path, ec); !ec) a.size = size;
    a.is_image = backend::mime_type_for_path(path).starts_with("image/");
    a.pasted = pasted;
    attachments_->append(std::move(a));
    attachments_changed();
    emit focusRequested();
    return true;
}

void ComposerController::add_files(const QList<QUrl>& files) {
    for (const auto& url : files)
        if (url.isLocalFile()) add_attachment(std::filesystem::path(url.toLocalFile().toStdString()));
}

// The id comes as decimal text; anything else is ignored. Removing a pasted file from the list
// also deletes it from disk.
void ComposerController::remove_attachment(const QString& id) {
    bool ok = false;
    const auto value = id.toULongLong(&ok);
    if (!ok) return;
    if (auto removed = attachments_->remove(value)) remove_pasted_files({*removed});
    attachments_changed();
}

bool ComposerController::paste_clipboard() {
    const auto* clipboard = QGuiApplication::clipboard();
    const QMimeData* data = clipboard ? clipboard->mimeData() : nullptr;
    return data && paste(*data);
}

// Tries local files first, then encoded picture bytes, then a decoded picture. Web addresses do
// not count as handled, so a picture copied along with its link still gets through. Local files
// count as handled even if all were already attached.
bool ComposerController::paste(const QMimeData& data) {
    bool handled = false;
    if (data.hasUrls()) {
        QList<QUrl> local;
        for (const auto& url : data.urls())
            if (url.isLocalFile()) local.push_back(url);
        add_files(local);
        handled = !local.isEmpty();
    }
    if (handled) return true;
    for (const auto& format : kPastedFormats)
        if (data.hasFormat(QString::fromLatin1(format.mime)))
            return save_pasted_image(data.data(QString::fromLatin1(format.mime)), format.extension);
    if (data.hasImage()) {
        // Only a decoded picture is offered: written as PNG.
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!qvariant_cast<QImage>(data.imageData()).save(&buffer, "PNG")) return false;
        return save_pasted_image(png, "png");
    }
    return false;
}

// Attachments are paths, so pasted bytes first have to become a file in the host's private paste
// folder. Whenever this returns false, no attachment was added, and a file already created is
// removed again.
bool ComposerController::save_pasted_image(const QByteArray& bytes, const char* extension) {
    if (bytes.isEmpty()) return false;
    const auto folder = host_->paste_folder();
    if (auto ready = platform::prepare_private_dir(folder); !ready) {
        logger()->warn("вставка: папка недоступна: {}", ready.error().display());
        return false;
    }
    const std::string stem =
        "Изображение " + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd в HH.mm.ss")).toStdString();
    auto file = platform::create_private_file(folder, stem, extension);
    if (!file) {
        logger()->warn("вставка: {}", file.error().display());
        return false;
    }
    qsizetype written = 0;
    while (written < bytes.size()) {
        // write() may accept fewer bytes than asked, so the loop continues from where it stopped;
        // an error ends it, and the length check below then discards the incomplete file.
        const auto n = ::write(file->fd, bytes.constData() + written, static_cast<std::size_t>(bytes.size() - written));
        if (n <= 0) break;
        written += n;
    }
    ::close(file->fd);
    if (written != bytes.size()) {
        std::error_code ec;
        std::filesystem::remove(file->path, ec);
        return false;
    }
    // Marking the file as pasted hands its deletion over to the attachment code; if it is refused,
    // nothing else would remove it.
    if (!add_attachment(file->path, true)) {
        std::error_code ec;
        std::filesystem::remove(file->path, ec);
        return false;
    }
    return true;
}

// Takes back what could not be sent: the remaining files, the reply and, if it did not go out
// either, the caption.
void ComposerController::restore_attachments(OutgoingAttachments unsent, bool caption_unsent) {
    // Something new in the composer is the user's: it is neither mixed with nor replaced by the old.
    if (!composer_text().empty() || has_target() || attachments_->rowCount() > 0) {
        // These files will not be listed again, so the pasted ones would otherwise stay on disk.
        remove_pasted_files(unsent.files);
        return;
    }
    // Nothing is left unsent, so the reply is not restored either.
    if (unsent.files.empty() && !caption_unsent) return;
    attachments_->insert_front(std::move(unsent.files));
    if (unsent.reply) reply_to_ = std::move(unsent.reply);
    if (caption_unsent) {
        const QString caption = qs(unsent.caption);
        replace_text(caption, static_cast<int>(caption.size()));
    }
    attachments_changed();
}

void ComposerController::set_placeholder(QString placeholder) {
    if (placeholder == placeholder_) return;
    placeholder_ = std::move(placeholder);
    emit placeholderChanged();
}

void ComposerController::toggle_format_bar() {
    format_bar_open_ = !format_bar_open_;
    emit stateChanged();
    emit focusRequested();
}

QStringList ComposerController::format_labels() const {
    QStringList out;
    for (const auto& b : kFormatButtons) out.push_back(QString::fromUtf8(b.label));
    return out;
}

// The button is an index into kFormatButtons, in the same order as format_labels(); an index
// outside it is ignored.
void ComposerController::apply_format(int button) {
    if (button < 0 || static_cast<std::size_t>(button) >= kFormatButtons.size()) return;
    const auto& b = kFormatButtons[static_cast<std::size_t>(button)];
    apply_markdown(b.prefix, b.suffix, b.kind == FormatKind::LinePrefix);
}

void ComposerController::apply_markdown(const char* prefix, const char* suffix, bool line_prefix) {
    // The TextArea counts UTF-16 units, the formatting works on UTF-8 bytes.
    const std::string utf8 = text_.toStdString();
    const auto start = utf8_offset(text_, selection_start_);
    const auto end = utf8_offset(text_, selection_end_);
    const auto out = apply_markdown_format(utf8, start, end, prefix, suffix,
                                           line_prefix ? FormatKind::LinePrefix : FormatKind::Wrap);
    // The new cursor comes back as a byte offset into the changed text, so it is converted against
    // that text and not against text_.
    replace_text(qs(out.text), static_cast<int>(utf16_position(out.text, out.cursor)));
    emit focusRequested();
}

// Runs on each text change. "Typing" is sent at the first change and repeated only once
// typing_refresh has passed: with a refresh of 4 s, changes at 0, 1 and 5 s send it at 0 and 5.
// Blank text withdraws the notice at once.
void ComposerController::update_typing_notice() {
    if (composer_text().empty()) {
        typing_idle_.stop();
        if (std::exchange(typing_sent_at_, std::nullopt)) host_->send_typing(false);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!typing_sent_at_ || now - *typing_sent_at_ > timings_.typing_refresh) {
        typing_sent_at_ = now;
        host_->send_typing(true);
    }
    // Restarting the single-shot timer on each change means end_typing_notice() runs only after a
    // full pause of typing_idle.
    typing_idle_.start(timings_.typing_idle);
}

void ComposerController::end_typing_notice() {
    typing_idle_.stop();
    if (std::exchange(typing_sent_at_, std::nullopt)) host_->send_typing(false);
}

}  // namespace kivo::ui::room
