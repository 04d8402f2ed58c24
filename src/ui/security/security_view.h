#pragma once
// The security dialog: verifying this device by another of the person's devices (comparing emoji
// or numbers), by the recovery key, or skipping; and answering a request from another device. Holds
// the phase, the presentation and the key input; the screens in QML draw them. One per signed-in
// account, created by the main view, which reads verification_state, banner_dismissed and mode.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "core/runtime.h"
#include "core/view_task.h"
#include "ui/security/security_ops.h"

namespace kivo::ui::security_view {

// A key file is a few dozen characters; anything larger is not one.
inline constexpr std::size_t kMaxKeyFileBytes = 4096;
inline constexpr const char* kKeyHint = "48 символов, группы по 4. Регистр важен, пробелы не важны.";
inline constexpr const char* kKeyFileTooLarge = "Файл больше 4 КиБ — это не файл ключа восстановления.";
inline constexpr const char* kKeyFileUnreadable = "Файл не прочитан: ";
inline constexpr const char* kKeyRejected = "Не подошёл ключ: ";
// The file a new recovery key is offered to be saved as.
inline constexpr const char* kNewKeyFileName = "kivo-recovery-key.txt";
inline constexpr const char* kNewKeySaved = "Ключ сохранён в файл «%1». Храните его там, где его не увидят другие.";
inline constexpr const char* kNewKeyNotSaved = "Файл не сохранён. Выберите другую папку или скопируйте ключ.";

// The key file's text, trimmed; nullopt for a file that is not UTF-8 text (left as it was, no
// message). Refused above kMaxKeyFileBytes. Blocking.
Result<std::optional<std::string>> read_key_file(const std::string& path);
// The key as read_key_file reads it back: the text and a line break, written whole, private to
// the person (0600). Blocking.
Result<void> write_key_file(const std::string& path, const std::string& key);

class SecurityView : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(SecurityController)
    QML_UNCREATABLE("created by the main view")
    // Phase and Screen share member names; unscoped, one would overwrite the other in QML.
    Q_CLASSINFO("RegisterEnumClassesUnscoped", "false")

public:
    enum class Phase {
        Start,
        Choose,
        KeyEntry,
        RequestSent,
        IncomingRequest,
        Preparing,
        CompareEmoji,
        CompareDecimals,
        Waiting,
        Done,
        Failed,
        ShowRecoveryKey  // the key of the key storage a first sign-in set up, until the person kept it
    };
    Q_ENUM(Phase)
    enum class Mode { Closed, Onboarding, Opened };
    Q_ENUM(Mode)
    // What the dialog draws: the phase's screen, or the skip confirmation over it, or the loading one.
    enum class Screen {
        None,
        Loading,
        SkipConfirm,
        Choice,
        KeyEntry,
        RequestSent,
        IncomingRequest,
        Preparing,
        CompareEmoji,
        CompareDecimals,
        Waiting,
        Done,
        Failed,
        NewRecoveryKey
    };
    Q_ENUM(Screen)

private:
    Q_PROPERTY(Phase phase READ phase NOTIFY changed)
    Q_PROPERTY(Mode mode READ mode NOTIFY changed)
    Q_PROPERTY(Screen screen READ screen NOTIFY changed)
    Q_PROPERTY(int verificationState READ verification_state NOTIFY changed)
    Q_PROPERTY(bool bannerDismissed READ banner_dismissed NOTIFY changed)
    Q_PROPERTY(bool verifyingNewDevice READ verifying_new_device NOTIFY changed)
    Q_PROPERTY(bool confirmSkip READ confirm_skip NOTIFY changed)
    Q_PROPERTY(QString serverLabel READ server_label CONSTANT)
    Q_PROPERTY(int onboardingStep READ onboarding_step NOTIFY changed)
    Q_PROPERTY(QString deviceName READ device_name NOTIFY changed)
    Q_PROPERTY(QString requestDetail READ request_detail NOTIFY changed)
    Q_PROPERTY(QVariantList emojis READ emojis NOTIFY changed)
    Q_PROPERTY(QString decimalsText READ decimals_text NOTIFY changed)
    Q_PROPERTY(QString failedText READ failed_text NOTIFY changed)
    Q_PROPERTY(QString keyText READ key_text NOTIFY keyTextChanged)
    Q_PROPERTY(QString keyNote READ key_note NOTIFY changed)
    Q_PROPERTY(bool keyError READ key_error NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool canSubmit READ can_submit NOTIFY changed)
    Q_PROPERTY(bool keyShown READ key_shown NOTIFY changed)
    Q_PROPERTY(QString newRecoveryKey READ new_recovery_key NOTIFY changed)
    Q_PROPERTY(bool newKeyCopied READ new_key_copied NOTIFY changed)
    Q_PROPERTY(bool newKeyKept READ new_key_kept NOTIFY changed)
    Q_PROPERTY(QString newKeyNote READ new_key_note NOTIFY changed)
    Q_PROPERTY(bool newKeyNoteError READ new_key_note_error NOTIFY changed)
    Q_PROPERTY(QString newKeyFileName READ new_key_file_name CONSTANT)

public:
    SecurityView(Runtime runtime, std::shared_ptr<SecurityOps> ops, Channel<security::SecurityUpdate> updates,
                 QString server_label, bool open_on_start,
                 std::chrono::milliseconds onboarding_timeout = std::chrono::seconds(15), QObject* parent = nullptr);
    ~SecurityView() override;

    Phase phase() const { return phase_; }
    Mode mode() const { return mode_; }
    Screen screen() const;
    int verification_state() const { return verification_state_; }
    bool banner_dismissed() const { return banner_dismissed_; }
    bool verifying_new_device() const { return verifying_new_device_; }
    bool confirm_skip() const { return confirm_skip_; }
    QString server_label() const { return server_label_; }
    int onboarding_step() const { return phase_ == Phase::Done || phase_ == Phase::ShowRecoveryKey ? 2 : 1; }
    // False once the first-run dialog's time-out has fired (or when it never ran).
    bool onboarding_timer_running() const { return onboarding_timer_.isActive(); }
    QString device_name() const { return device_name_; }
    QString request_detail() const { return request_detail_.value_or(QString()); }
    QVariantList emojis() const;
    QString decimals_text() const;
    QString failed_text() const;
    QString key_text() const { return key_text_; }
    QString key_note() const { return key_error_ ? *key_error_ : QString::fromUtf8(kKeyHint); }
    bool key_error() const { return key_error_.has_value(); }
    bool busy() const { return busy_; }
    bool can_submit() const;
    bool key_shown() const { return key_shown_; }
    QString new_recovery_key() const { return new_key_; }
    bool new_key_copied() const { return new_key_copied_; }
    bool new_key_kept() const { return new_key_kept_; }
    QString new_key_note() const { return new_key_note_; }
    bool new_key_note_error() const { return new_key_note_error_; }
    QString new_key_file_name() const { return QString::fromUtf8(kNewKeyFileName); }
    // The flow the dialog follows; updates of any other are dropped.
    const std::string& followed_flow() const { return flow_; }

    // ---- the main view ----
    Q_INVOKABLE void open();
    Q_INVOKABLE void open_key_entry();
    Q_INVOKABLE void dismiss_banner();

    // ---- the screens ----
    Q_INVOKABLE void request_verification();
    Q_INVOKABLE void show_key_entry();
    Q_INVOKABLE void skip_or_later();
    Q_INVOKABLE void hide_skip_confirmation();
    Q_INVOKABLE void cancel_flow();
    Q_INVOKABLE void back_to_choice();
    Q_INVOKABLE void use_key_instead();
    Q_INVOKABLE void accept_request();
    Q_INVOKABLE void show_choice();
    Q_INVOKABLE void load_key_file(const QUrl& file);
    Q_INVOKABLE void submit_recovery_key();
    Q_INVOKABLE void answer_sas(bool matches);
    Q_INVOKABLE void set_key_text(const QString& text);
    Q_INVOKABLE void toggle_key_shown();
    // Escape in the modal card; false when the dialog shows nothing to close.
    Q_INVOKABLE bool escape();

    // ---- the new recovery key: shown until the person says they kept it ----
    Q_INVOKABLE void copy_new_key();
    Q_INVOKABLE void save_new_key(const QUrl& file);
    Q_INVOKABLE void set_new_key_kept(bool kept);
    Q_INVOKABLE void finish_new_key();

    // One update of the service, as the update task applies it (tests call it directly too).
    void apply_update(security::SecurityUpdate update);

signals:
    void changed();
    void keyTextChanged();
    // The key input should take the focus.
    void focusKeyInput();

private:
    void set_phase(Phase p);
    void cancel_running();
    void key_entry(bool focus);
    void wipe_key();
    void set_key_error(std::optional<QString> error);
    void updates_task(Channel<security::SecurityUpdate> updates);
    void show_new_key(mx::SecretString key);

    Runtime runtime_;
    std::shared_ptr<SecurityOps> ops_;
    QString server_label_;
    std::optional<QString> request_detail_;
    Phase phase_ = Phase::Start;
    Mode mode_ = Mode::Closed;
    bool banner_dismissed_ = false;
    bool verifying_new_device_ = false;
    bool confirm_skip_ = false;
    int verification_state_ = 0;
    std::string flow_;
    QString device_name_;
    std::vector<std::pair<QString, QString>> emojis_;
    std::vector<std::uint16_t> decimals_;
    QString failed_;
    QString key_text_;
    std::optional<QString> key_error_;
    bool busy_ = false;
    bool key_shown_ = false;
    QTimer onboarding_timer_;
    std::uint64_t request_generation_ = 0;
    ViewTask accept_task_;
    ViewTask recover_task_;
    ViewTask key_file_task_;
    QString new_key_;
    bool new_key_copied_ = false;
    bool new_key_kept_ = false;
    QString new_key_note_;
    bool new_key_note_error_ = false;
    ViewTask save_key_task_;
};

}  // namespace kivo::ui::security_view
