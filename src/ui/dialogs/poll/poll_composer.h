#pragma once
// The poll composer: a question, 2 to 20 answers, whether several may be chosen and whether the
// results stay hidden, sent as one poll start through the room's timeline. UI thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "backend/polls.h"
#include "core/runtime.h"
#include "matrix/client/timeline.h"
#include "ui/dialogs/poll/poll_options.h"

namespace kivo::ui::dialogs {

inline constexpr const char* kPollFailed = "Не удалось создать голосование: ";

// What "Создать" sends: trimmed texts, empty rows left out.
struct PollDraft {
    std::string question;
    std::vector<std::string> answers;
    std::uint64_t max_selections = 1;
    backend::PollKind kind = backend::PollKind::Disclosed;
    friend bool operator==(const PollDraft&, const PollDraft&) = default;
};

class PollComposer : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(PollComposerController)
    QML_UNCREATABLE("made by the main view")

    Q_PROPERTY(QString question READ question WRITE set_question NOTIFY inputChanged)
    Q_PROPERTY(bool questionTooLong READ question_too_long NOTIFY inputChanged)
    Q_PROPERTY(kivo::ui::dialogs::PollOptions* options READ options CONSTANT)
    Q_PROPERTY(bool multiple READ multiple NOTIFY inputChanged)
    Q_PROPERTY(bool hideResults READ hide_results NOTIFY inputChanged)
    Q_PROPERTY(bool canCreate READ can_create NOTIFY inputChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY inputChanged)
    Q_PROPERTY(QString error READ error NOTIFY inputChanged)

public:
    PollComposer(Runtime runtime, std::shared_ptr<mx::Timeline> timeline, QObject* parent = nullptr);

    QString question() const { return question_; }
    void set_question(const QString& text);
    bool question_too_long() const;
    PollOptions* options() const { return options_; }
    bool multiple() const { return multiple_; }
    bool hide_results() const { return hide_results_; }
    bool can_create() const;
    bool busy() const { return busy_; }
    QString error() const { return error_; }
    PollDraft draft() const;

    Q_INVOKABLE void set_option_text(int id, const QString& text);
    // Adds a row (nothing at 20); with `focus` the new row asks for the keyboard.
    Q_INVOKABLE void add_option(bool focus);
    Q_INVOKABLE void remove_option(int id);
    // Enter in a row: the next row, or a new one after a filled last row.
    Q_INVOKABLE void on_option_enter(int id);
    // Enter in the question: the first row.
    Q_INVOKABLE void on_question_enter();
    Q_INVOKABLE void toggle_multiple();
    Q_INVOKABLE void toggle_hide_results();
    Q_INVOKABLE void create();
    Q_INVOKABLE void close();

signals:
    void inputChanged();
    // The row whose input should take the keyboard focus.
    void focusOption(int id);
    void closed();

private:
    Runtime runtime_;
    std::shared_ptr<mx::Timeline> timeline_;
    PollOptions* options_;
    QString question_;
    QString error_;
    bool multiple_ = false;
    bool hide_results_ = false;
    bool busy_ = false;
};

}  // namespace kivo::ui::dialogs
