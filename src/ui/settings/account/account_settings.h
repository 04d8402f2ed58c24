#pragma once
// The settings' profile and security sections: the own name and avatar, the Matrix ID and the
// homeserver, the account sign-out's confirmation, this device's verification and key backup, and
// the account's sessions with signing another one out under interactive auth. UI thread.
//
// The dialog can close while a name or avatar save runs: those saves are finished by the keeper
// (the main view) and reach it through the hooks whether or not the dialog is still there.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "core/runtime.h"
#include "core/view_task.h"
#include "session/own_account.h"
#include "session/services.h"
#include "ui/settings/account/device_list_model.h"

namespace kivo::ui::account_settings {

// What the sections need of the world around the dialog. Every hook may be empty.
struct AccountHooks {
    // Outlives the dialog and runs the saves to their end (the main view).
    QPointer<QObject> keeper;
    // The server took a new display name / avatar address (none: removed); called on the keeper.
    std::function<void(std::string)> name_saved;
    std::function<void(std::optional<std::string>)> avatar_saved;
    // The browser opener (the platform's); a false return is not reported.
    std::function<bool(const std::string&)> open_url;
    std::function<void(const QString&)> copy_text;
};

// The desktop's browser and clipboard in `open_url` and `copy_text`; the caller adds the rest.
AccountHooks desktop_hooks(QObject* keeper);

class AccountSettings : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(AccountSettingsController)
    QML_UNCREATABLE("made by the settings dialog")

public:
    // The key backup as the server and this device know it.
    enum class Backup { Checking, Active, NeedsKey, Missing, Unknown };
    Q_ENUM(Backup)
    // What the devices block shows under its header.
    enum class DevicesBody { Nothing, Failed, Empty, List };
    Q_ENUM(DevicesBody)
    // Which question the sign-out panel of a device asks.
    enum class RemovalStage { Ask, Password, Browser };
    Q_ENUM(RemovalStage)

private:
    // ---- profile ----
    Q_PROPERTY(QString userId READ user_id CONSTANT)
    Q_PROPERTY(QString homeserver READ homeserver CONSTANT)
    Q_PROPERTY(QString nameText READ name_text WRITE set_name_text NOTIFY nameTextChanged)
    Q_PROPERTY(QString shownName READ shown_name NOTIFY nameTextChanged)
    Q_PROPERTY(QString savedName READ saved_name NOTIFY profileChanged)
    Q_PROPERTY(bool nameSaving READ name_saving NOTIFY profileChanged)
    Q_PROPERTY(bool nameFailed READ name_failed NOTIFY profileChanged)
    Q_PROPERTY(QString avatarImage READ avatar_image NOTIFY profileChanged)
    Q_PROPERTY(bool hasAvatar READ has_avatar NOTIFY profileChanged)
    Q_PROPERTY(bool avatarUploading READ avatar_uploading NOTIFY profileChanged)
    Q_PROPERTY(QString statusText READ status_text NOTIFY profileChanged)
    Q_PROPERTY(bool mxidCopied READ mxid_copied NOTIFY copiedChanged)
    Q_PROPERTY(bool signOutConfirmOpen READ sign_out_confirm_open NOTIFY signOutConfirmChanged)
    // ---- security ----
    Q_PROPERTY(bool deviceVerified READ device_verified CONSTANT)
    Q_PROPERTY(Backup backup READ backup NOTIFY backupChanged)
    Q_PROPERTY(QString backupText READ backup_text NOTIFY backupChanged)
    Q_PROPERTY(kivo::ui::account_settings::DeviceListModel* devices READ devices CONSTANT)
    Q_PROPERTY(QString devicesTitle READ devices_title NOTIFY devicesChanged)
    Q_PROPERTY(bool devicesLoading READ devices_loading NOTIFY devicesChanged)
    Q_PROPERTY(DevicesBody devicesBody READ devices_body NOTIFY devicesChanged)
    Q_PROPERTY(bool unknownNote READ unknown_note NOTIFY devicesChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY devicesChanged)
    // ---- the open sign-out panel of one device ----
    Q_PROPERTY(QString removalDevice READ removal_device NOTIFY removalChanged)
    Q_PROPERTY(RemovalStage removalStage READ removal_stage NOTIFY removalChanged)
    Q_PROPERTY(QString removalTitle READ removal_title NOTIFY removalChanged)
    Q_PROPERTY(QString removalError READ removal_error NOTIFY removalChanged)
    Q_PROPERTY(bool removalBusy READ removal_busy NOTIFY removalChanged)

public:
    AccountSettings(Runtime runtime, std::shared_ptr<session::ActiveSession> session, AccountHooks hooks,
                    std::optional<std::string> display_name, std::optional<std::string> avatar_url,
                    bool device_verified, QObject* parent = nullptr);
    ~AccountSettings() override;

    // ---- profile ----
    // Sends the typed name when it differs from the one the server has; also a retry after a failure.
    Q_INVOKABLE void save_display_name();
    // A chosen file (a local file URL) as the new avatar; an empty URL removes the avatar.
    Q_INVOKABLE void start_avatar_upload(const QUrl& file);
    Q_INVOKABLE void remove_avatar();
    Q_INVOKABLE void copy_matrix_id();
    Q_INVOKABLE void open_sign_out_confirm();
    Q_INVOKABLE void cancel_sign_out();
    // Asks the main view to sign out (signOut); the dialog closes there.
    Q_INVOKABLE void confirm_sign_out();
    // ---- security ----
    Q_INVOKABLE void verify() { emit verifyRequested(); }
    Q_INVOKABLE void recovery_key() { emit recoveryKeyRequested(); }
    // Run each time the security section is chosen.
    Q_INVOKABLE void open_security();
    Q_INVOKABLE void load_devices();
    Q_INVOKABLE void refresh_devices() { load_devices(); }
    Q_INVOKABLE void start_device_removal(const QString& device_id);
    Q_INVOKABLE void cancel_device_removal();
    // Sends the removal with what the panel asks for; `password` is read only at the password stage
    // and the field is cleared (passwordCleared) once the request has ended.
    Q_INVOKABLE void sign_out_device(const QString& password);
    // Escape: closes the account sign-out confirmation, else the device panel. False when neither was open.
    Q_INVOKABLE bool escape();

    QString user_id() const;
    QString homeserver() const;
    QString name_text() const { return name_text_; }
    void set_name_text(const QString& text);
    QString shown_name() const;
    QString saved_name() const { return QString::fromStdString(saved_name_); }
    bool name_saving() const { return name_in_flight_.has_value(); }
    bool name_failed() const { return name_failed_; }
    QString avatar_image() const;
    bool has_avatar() const { return avatar_url_.has_value(); }
    bool avatar_uploading() const { return avatar_uploading_; }
    QString status_text() const { return status_text_; }
    bool mxid_copied() const { return copies_ > 0; }
    bool sign_out_confirm_open() const { return sign_out_confirm_open_; }

    bool device_verified() const { return device_verified_; }
    Backup backup() const { return backup_; }
    QString backup_text() const;
    DeviceListModel* devices() const { return model_; }
    QString devices_title() const;
    bool devices_loading() const { return devices_loading_; }
    DevicesBody devices_body() const;
    bool unknown_note() const { return loaded_ && model_->any_unknown(); }
    QString notice() const { return notice_; }

    QString removal_device() const;
    RemovalStage removal_stage() const;
    QString removal_title() const;
    QString removal_error() const;
    bool removal_busy() const { return removal_ && removal_->busy; }
    // The confirmation page the server named at the browser stage; empty at other stages.
    std::string removal_page() const;

    // The pause of the copy confirmation and of the sign-out notice; tests shorten them.
    void set_delays(std::chrono::milliseconds copied, std::chrono::milliseconds notice);

signals:
    void nameTextChanged();
    void profileChanged();
    void copiedChanged();
    void signOutConfirmChanged();
    void backupChanged();
    void devicesChanged();
    void removalChanged();
    void passwordCleared();
    void signOut();
    void verifyRequested();
    void recoveryKeyRequested();

private:
    struct Removal {
        std::string device_id;
        std::optional<session::DeviceRemoval> stage;  // NeedsPassword or NeedsBrowser
        std::optional<QString> error;
        bool busy = false;
        std::uint64_t serial = 0;
    };
    void upload(std::optional<std::string> path);
    void check_backup();
    void on_devices_loaded(Result<std::vector<session::DeviceEntry>> result);
    void on_device_signed_out(std::uint64_t serial, Result<session::DeviceRemoval> result);
    void show_notice();

    Runtime runtime_;
    std::shared_ptr<session::ActiveSession> session_;
    AccountHooks hooks_;
    QString name_text_;
    std::string saved_name_;
    std::optional<std::string> name_in_flight_;
    bool name_failed_ = false;
    std::optional<std::string> avatar_url_;
    bool avatar_uploading_ = false;
    QString status_text_;
    int copies_ = 0;
    bool sign_out_confirm_open_ = false;
    bool device_verified_;
    Backup backup_ = Backup::Checking;
    bool backup_checked_ = false;
    DeviceListModel* model_;
    bool loaded_ = false;
    bool devices_loading_ = false;
    bool devices_failed_ = false;
    QString notice_;
    std::optional<Removal> removal_;
    std::uint64_t removal_serial_ = 0;
    std::chrono::milliseconds copied_delay_{1500};
    std::chrono::milliseconds notice_delay_{3000};
    ViewTask devices_task_;
    ViewTask backup_task_;
};

}  // namespace kivo::ui::account_settings
