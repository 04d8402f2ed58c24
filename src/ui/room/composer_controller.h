#pragma once
// The composer under the timeline: its text as the TextArea holds it (a QString, cursor and
// selection in UTF-16 units), its keys, the reply or edit in progress, the formatting toolbar and
// the typing notice. What it sends goes to its host, the room view.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "backend/room_ops.h"
#include "content/message_entry.h"
#include "ui/room/composer_lists.h"
#include "ui/room/mentions.h"

class QMimeData;

namespace kivo::ui::room {

struct ReplyTarget {
    std::string event_id;
    std::string sender_name;
    std::string summary;  // taken when the reply started
};

struct EditTarget {
    mx::ItemId item_id;
    std::string summary;  // taken when the edit started
};

// One send: a new message (a reply when `reply` is set) or the edit of `edit`.
struct OutgoingText {
    std::string text;  // trimmed, picked mentions rewritten into links
    std::optional<ReplyTarget> reply;
    std::optional<EditTarget> edit;
    std::vector<std::string> mentions;  // user ids; none for an edit
};

// The pending files with the composer text as their caption.
struct OutgoingAttachments {
    std::vector<PendingAttachment> files;
    std::string caption;  // trimmed, as typed
    std::optional<ReplyTarget> reply;
};

// What the composer needs of its room view.
class ComposerHost {
public:
    virtual ~ComposerHost() = default;
    virtual bool has_timeline() const = 0;
    virtual bool send_on_enter() const = 0;
    virtual void send_text(OutgoingText message) = 0;
    virtual void send_attachments(OutgoingAttachments batch) = 0;
    virtual void send_typing(bool typing) = 0;
    virtual void return_to_live_timeline() = 0;
    // The newest message the own user may edit, or null.
    virtual const content::MessageEntry* last_editable_message() const = 0;
    // The loaded members offered for mentions, and the own user, who is never offered.
    virtual const std::vector<backend::RoomMemberEntry>& mention_members() const = 0;
    virtual std::string own_user_id() const = 0;
    // The private folder pasted images are written to.
    virtual std::filesystem::path paste_folder() const = 0;
};

struct ComposerTimings {
    std::chrono::milliseconds typing_refresh{3000};  // the notice is sent on again at most this often
    std::chrono::milliseconds typing_idle{4000};     // and goes off after this long without a change
};

class ComposerController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the room view")

    Q_PROPERTY(QString text READ text NOTIFY textChanged)
    Q_PROPERTY(QString placeholder READ placeholder NOTIFY placeholderChanged)
    Q_PROPERTY(bool canSend READ can_send NOTIFY stateChanged)
    Q_PROPERTY(bool editing READ editing NOTIFY stateChanged)
    Q_PROPERTY(bool hasTarget READ has_target NOTIFY stateChanged)
    Q_PROPERTY(QString targetTitle READ target_title NOTIFY stateChanged)
    Q_PROPERTY(QString targetSummary READ target_summary NOTIFY stateChanged)
    Q_PROPERTY(bool formatBarOpen READ format_bar_open NOTIFY stateChanged)
    Q_PROPERTY(QStringList formatLabels READ format_labels CONSTANT)
    Q_PROPERTY(kivo::ui::room::MentionListModel* mentions READ mention_model CONSTANT)
    Q_PROPERTY(bool mentionsOpen READ mentions_open NOTIFY mentionsChanged)
    Q_PROPERTY(kivo::ui::room::AttachmentListModel* attachments READ attachment_model CONSTANT)
    Q_PROPERTY(int attachmentCount READ attachment_count NOTIFY attachmentsChanged)

public:
    ComposerController(ComposerHost* host, QString placeholder, ComposerTimings timings = {},
                       QObject* parent = nullptr);

    // ---- from the TextArea ----
    // The user changed the text (typing, paste, the input method); `cursor` after the change, in
    // UTF-16 units (-1: unknown, the mention word is not looked for).
    Q_INVOKABLE void set_text(const QString& text, int cursor = -1);
    Q_INVOKABLE void set_selection(int start, int end);
    // Replaces the selection (or goes in at the cursor) with `text`, the cursor after it.
    Q_INVOKABLE void insert_text(const QString& text);
    // A key before the TextArea handles it; true when the composer took it.
    Q_INVOKABLE bool handle_key(int key, int modifiers);
    // ---- buttons ----
    Q_INVOKABLE void send_message();
    Q_INVOKABLE void cancel_reply_or_edit();
    Q_INVOKABLE void toggle_format_bar();
    Q_INVOKABLE void apply_format(int button);
    // ---- mentions ----
    // Inserts the row's member, or with -1 the highlighted one.
    Q_INVOKABLE void insert_mention(int row = -1);
    Q_INVOKABLE void hover_mention(int row);
    // ---- attachments ----
    Q_INVOKABLE void add_files(const QList<QUrl>& files);
    Q_INVOKABLE void remove_attachment(const QString& id);
    // Ctrl+V: copied files and images become attachments; false leaves a text paste to the input.
    Q_INVOKABLE bool paste_clipboard();
    bool paste(const QMimeData& data);
    // One file; a folder, a missing file and a file already pending are ignored.
    bool add_attachment(const std::filesystem::path& path, bool pasted = false);
    // A failed send: what was not sent (the files, the reply when it did not go out, the caption
    // when `caption_unsent`) comes back while the user has not started anything new.
    void restore_attachments(OutgoingAttachments unsent, bool caption_unsent);

    void start_reply(const content::MessageEntry& message);
    void start_edit(const content::MessageEntry& message);
    // A failed edit: its text and target come back when the composer is still idle and empty.
    void restore_failed_edit(EditTarget target, const std::string& text);
    // A quoted message after the draft, the cursor at the end for the answer.
    void insert_quote(const QString& block);
    void set_placeholder(QString placeholder);
    // The host's timeline came or went.
    void refresh() { emit stateChanged(); }

    QString text() const { return text_; }
    // The text trimmed of Unicode white space at both ends.
    std::string composer_text() const;
    QString placeholder() const;
    bool can_send() const;
    bool editing() const { return editing_.has_value(); }
    bool has_target() const { return editing_ || reply_to_; }
    QString target_title() const;
    QString target_summary() const;
    bool format_bar_open() const { return format_bar_open_; }
    QStringList format_labels() const;
    const std::optional<ReplyTarget>& reply_to() const { return reply_to_; }
    const std::optional<EditTarget>& edit_target() const { return editing_; }
    bool typing_active() const { return typing_sent_at_.has_value(); }
    MentionListModel* mention_model() const { return mentions_; }
    bool mentions_open() const { return mention_query_ && !mentions_->rows().empty(); }
    const std::optional<MentionQuery>& mention_query() const { return mention_query_; }
    int mention_selected() const { return mention_selected_; }
    const std::vector<PickedMention>& picked_mentions() const { return picked_mentions_; }
    AttachmentListModel* attachment_model() const { return attachments_; }
    int attachment_count() const { return attachments_->rowCount(); }
    const std::vector<PendingAttachment>& attachments() const { return attachments_->items(); }

signals:
    void textChanged();
    // The composer changed its own text: the TextArea takes it with the cursor there (UTF-16).
    void textReplaced(const QString& text, int cursor);
    void focusRequested();
    void placeholderChanged();
    void stateChanged();
    void mentionsChanged();
    void attachmentsChanged();

private:
    void replace_text(const QString& text, int cursor);
    void update_typing_notice();
    void end_typing_notice();
    void apply_markdown(const char* prefix, const char* suffix, bool line_prefix);
    void update_mention_query(int cursor);
    void refresh_mentions();
    void close_mentions();
    bool handle_mention_key(int key, Qt::KeyboardModifiers mods);
    void attachments_changed();
    bool save_pasted_image(const QByteArray& bytes, const char* extension);

    ComposerHost* host_;
    ComposerTimings timings_;
    QString text_;
    int selection_start_ = 0;
    int selection_end_ = 0;
    QString placeholder_;
    std::optional<ReplyTarget> reply_to_;
    std::optional<EditTarget> editing_;
    bool format_bar_open_ = false;
    std::optional<std::chrono::steady_clock::time_point> typing_sent_at_;
    QTimer typing_idle_;
    std::optional<MentionQuery> mention_query_;
    int mention_selected_ = 0;
    bool mentions_shown_ = false;  // as QML last heard it
    std::vector<PickedMention> picked_mentions_;
    MentionListModel* mentions_;
    AttachmentListModel* attachments_;
    std::uint64_t next_attachment_id_ = 0;
};

// Removes our own copies of pasted images; a file the user picked is never touched.
void remove_pasted_files(const std::vector<PendingAttachment>& files);

}  // namespace kivo::ui::room
