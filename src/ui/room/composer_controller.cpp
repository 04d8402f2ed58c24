#include "ui/room/composer_controller.h"

#include <QGuiApplication>
#include <QInputMethod>

#include "core/unicode.h"
#include "ui/room/markdown_format.h"
#include "ui/room/room_rules.h"
#include "ui/room/utf16.h"

namespace kivo::ui::room {

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

ComposerController::ComposerController(ComposerHost* host, QString placeholder, ComposerTimings timings,
                                       QObject* parent)
    : QObject(parent), host_(host), timings_(timings), placeholder_(std::move(placeholder)) {
    typing_idle_.setSingleShot(true);
    connect(&typing_idle_, &QTimer::timeout, this, &ComposerController::end_typing_notice);
}

std::string ComposerController::composer_text() const { return unicode::trim_white_space(text_.toStdString()); }

bool ComposerController::can_send() const { return host_->has_timeline() && !composer_text().empty(); }

QString ComposerController::target_title() const {
    if (editing_) return QStringLiteral("Редактирование");
    if (reply_to_) return QStringLiteral("Ответ: ") + qs(reply_to_->sender_name);
    return {};
}

QString ComposerController::target_summary() const {
    if (editing_) return qs(editing_->summary);
    if (reply_to_) return qs(reply_to_->summary);
    return {};
}

void ComposerController::set_text(const QString& text) {
    if (text == text_) return;
    const bool could_send = can_send();
    text_ = text;
    emit textChanged();
    update_typing_notice();
    if (could_send != can_send()) emit stateChanged();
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
    emit textReplaced(text_, cursor);
    if (!changed) return;
    emit textChanged();
    update_typing_notice();
    if (could_send != can_send()) emit stateChanged();
}

bool ComposerController::handle_key(int key, int modifiers) {
    const auto mods = Qt::KeyboardModifiers(modifiers);
    const bool shift = mods.testFlag(Qt::ShiftModifier);
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Enter sends when its Shift differs from the preference; otherwise the TextArea
            // breaks the line. Ctrl+Enter counts as Enter.
            if (shift == host_->send_on_enter()) return false;
            send_message();
            return true;
        case Qt::Key_Up: {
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
        default: return false;
    }
}

void ComposerController::send_message() {
    // A word still in the input method belongs to the message.
    if (auto* im = QGuiApplication::inputMethod()) im->commit();
    host_->return_to_live_timeline();
    typing_idle_.stop();
    if (std::exchange(typing_sent_at_, std::nullopt)) host_->send_typing(false);
    std::string text = composer_text();
    if (!host_->has_timeline() || text.empty()) return;
    OutgoingText out;
    out.text = std::move(text);
    if (editing_) out.edit = std::exchange(editing_, std::nullopt);
    else out.reply = std::exchange(reply_to_, std::nullopt);
    replace_text({}, 0);
    host_->send_text(std::move(out));
    emit stateChanged();
}

void ComposerController::start_reply(const content::MessageEntry& message) {
    if (!message.event_id) return;
    ReplyTarget target{message.event_id->str(), message.sender_name.str(), message_summary_text(message)};
    if (std::exchange(editing_, std::nullopt)) replace_text({}, 0);
    reply_to_ = std::move(target);
    emit stateChanged();
    emit focusRequested();
}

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
    if (std::exchange(editing_, std::nullopt)) replace_text({}, 0);
    reply_to_.reset();
    emit stateChanged();
}

void ComposerController::restore_failed_edit(EditTarget target, const std::string& text) {
    if (has_target() || !composer_text().empty()) return;
    editing_ = std::move(target);
    const QString restored = qs(text);
    replace_text(restored, static_cast<int>(restored.size()));
    emit stateChanged();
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
    replace_text(qs(out.text), static_cast<int>(utf16_position(out.text, out.cursor)));
    emit focusRequested();
}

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
    typing_idle_.start(timings_.typing_idle);
}

void ComposerController::end_typing_notice() {
    typing_idle_.stop();
    if (std::exchange(typing_sent_at_, std::nullopt)) host_->send_typing(false);
}

}  // namespace kivo::ui::room
