#pragma once
// The settings dialog: the frame (section list, header, content), the appearance and notification
// options, the search index section and the release notes. The profile and security sections are
// drawn by their own controllers, which the main view hands in as `account` and `security`; while
// one is missing its section shows a stand-in. Every option writes "prefs.json" at once and is in
// force from the next read of the preference. UI thread.
#include <cstdint>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "core/runtime.h"
#include "core/view_task.h"
#include "search/index.h"
#include "shell/prefs.h"
#include "ui/settings/settings_rules.h"

namespace kivo::session {
struct ActiveSession;
}
namespace kivo::ui {
class Theme;
}

namespace kivo::ui::settings {

class SettingsDialog : public QObject {
    Q_OBJECT
    // SettingsDialog.qml draws it.
    QML_NAMED_ELEMENT(SettingsDialogController)
    QML_UNCREATABLE("made by the main view")

public:
    enum class SectionId { Profile, Appearance, Notifications, Search, Security, WhatsNew };
    Q_ENUM(SectionId)
    enum class ThemeChoice { Light, Dark, Auto };
    Q_ENUM(ThemeChoice)
    // What the dialog asks of the main view besides closing (closed()).
    enum class Event { SignOut, DisplayNameChanged, AvatarChanged, Verify, RecoveryKey };
    Q_ENUM(Event)

private:
    Q_PROPERTY(SectionId section READ section NOTIFY sectionChanged)
    Q_PROPERTY(QString sectionTitle READ section_title NOTIFY sectionChanged)
    Q_PROPERTY(QStringList sectionTitles READ section_titles CONSTANT)
    Q_PROPERTY(QString userId READ user_id CONSTANT)
    Q_PROPERTY(QString headerName READ header_name NOTIFY accountChanged)
    Q_PROPERTY(QString avatar READ avatar NOTIFY accountChanged)
    Q_PROPERTY(QString versionText READ version_text CONSTANT)
    Q_PROPERTY(bool updatesEnabled READ updates_enabled CONSTANT)
    Q_PROPERTY(bool deviceVerified READ device_verified CONSTANT)
    // The switch rows' values by element id, and the stored theme.
    Q_PROPERTY(QVariantMap options READ options NOTIFY prefsChanged)
    Q_PROPERTY(ThemeChoice theme READ theme NOTIFY prefsChanged)
    Q_PROPERTY(bool indexHistory READ index_history NOTIFY prefsChanged)
    Q_PROPERTY(QString indexedText READ indexed_text NOTIFY indexChanged)
    Q_PROPERTY(QString completeRoomsText READ complete_rooms NOTIFY indexChanged)
    Q_PROPERTY(QString diskSizeText READ disk_size_text NOTIFY indexChanged)
    Q_PROPERTY(QString indexProtectionText READ index_protection_text CONSTANT)
    Q_PROPERTY(bool confirmRebuild READ confirm_rebuild NOTIFY confirmRebuildChanged)
    Q_PROPERTY(QVariantList changelog READ changelog_entries CONSTANT)
    Q_PROPERTY(QString statusText READ status_text NOTIFY statusTextChanged)
    // The profile and account section's controller, drawn by `accountView`; null: a stand-in.
    Q_PROPERTY(QObject* account READ account NOTIFY pagesChanged)
    Q_PROPERTY(QUrl accountView READ account_view NOTIFY pagesChanged)
    // Its entry at the foot of the section list (the sign-out), drawn with the same controller.
    Q_PROPERTY(QUrl accountFooterView READ account_footer_view NOTIFY pagesChanged)
    // The security, sessions and devices section's controller, drawn by `securityView`.
    Q_PROPERTY(QObject* security READ security NOTIFY pagesChanged)
    Q_PROPERTY(QUrl securityView READ security_view NOTIFY pagesChanged)

public:
    struct Options {
        QString own_name;
        QString own_avatar;  // an image URL for QML, or empty
        bool device_verified = false;
        // The installed theme to switch; null: the application's.
        Theme* theme = nullptr;
    };
    SettingsDialog(Runtime runtime, std::shared_ptr<session::ActiveSession> session, prefs::PrefsStore* prefs,
                   Options options, QObject* parent = nullptr);
    ~SettingsDialog() override;

    // ---- the frame ----
    // A click on a section entry; also run again on the selected one (it reloads what it shows).
    Q_INVOKABLE void select_section(kivo::ui::settings::SettingsDialog::SectionId section);
    // Up and Down on the section list: the neighbour entry, as a click on it.
    Q_INVOKABLE void select_next(int step);
    // The close button and a press on the backdrop.
    Q_INVOKABLE void dismiss();
    // Escape: closes what lies over the sections (the account section's overlays first), else the
    // dialog.
    Q_INVOKABLE void on_escape();
    // The main view's start-up path: the release notes, without what a click does.
    void show_whats_new();

    // ---- appearance and notifications ----
    // The rows of one section: [{title, rows: [{id, title, hint, divider}]}].
    Q_INVOKABLE QVariantList groups(kivo::ui::settings::SettingsDialog::SectionId section) const;
    Q_INVOKABLE void toggle_pref(const QString& id);
    Q_INVOKABLE void choose_theme(kivo::ui::settings::SettingsDialog::ThemeChoice mode);
    // The colours of a theme's miniature, whatever theme is in force: {sidebar, card, accent, bar}.
    Q_INVOKABLE QVariantMap miniature(bool dark) const;

    // ---- the search index ----
    Q_INVOKABLE void toggle_index_history();
    Q_INVOKABLE void load_index_stats();
    Q_INVOKABLE void show_rebuild_confirm();
    Q_INVOKABLE void cancel_rebuild();
    Q_INVOKABLE void rebuild_index();

    // ---- what's new ----
    Q_INVOKABLE void check_updates();

    // The other sections' controllers, set by whoever builds them; the dialog does not own them.
    void set_account_page(QObject* controller, QUrl view, QUrl footer_view = {});
    void set_security_page(QObject* controller, QUrl view);
    // The sections' way to reach the main view.
    void send(Event event, const QString& payload = {});
    void set_status_text(QString text);

    SectionId section() const { return section_; }
    QString section_title() const;
    QStringList section_titles() const;
    QString user_id() const;
    QString header_name() const;
    QString avatar() const { return avatar_; }
    QString version_text() const;
    bool updates_enabled() const;
    bool device_verified() const { return device_verified_; }
    QVariantMap options() const;
    ThemeChoice theme() const;
    bool index_history() const;
    QString indexed_text() const;
    QString complete_rooms() const;
    QString disk_size_text() const;
    static QString index_protection_text();
    bool confirm_rebuild() const { return confirm_rebuild_; }
    QVariantList changelog_entries() const;
    QString status_text() const { return status_text_; }
    QObject* account() const { return account_; }
    QUrl account_view() const { return account_view_; }
    QUrl account_footer_view() const { return account_footer_view_; }
    QObject* security() const { return security_; }
    QUrl security_view() const { return security_view_; }
    const std::optional<kivo::search::IndexDiskSize>& index_stats() const { return index_stats_; }
    // Statistics loads and rebuilds still awaited by this dialog.
    std::size_t running_tasks() { return (tasks_.prune(), tasks_.size()); }

signals:
    void sectionChanged();
    void accountChanged();
    void prefsChanged();
    void indexChanged();
    void confirmRebuildChanged();
    void statusTextChanged();
    void pagesChanged();
    // Asks the main view to drop the dialog.
    void closed();
    void settingsEvent(kivo::ui::settings::SettingsDialog::Event kind, const QString& payload);

private slots:
    // The profile page saved a name: the sidebar shows it at once.
    void follow_account_name();

private:
    // Asks the account section to save a changed display name, when it can.
    void save_display_name();
    bool call_account(const char* method);

    Runtime runtime_;
    std::shared_ptr<session::ActiveSession> session_;
    prefs::PrefsStore* prefs_;
    Theme* theme_;
    QString saved_name_;
    QString avatar_;
    bool device_verified_;
    SectionId section_ = SectionId::Profile;
    std::optional<kivo::search::IndexDiskSize> index_stats_;
    bool confirm_rebuild_ = false;
    QString status_text_;
    QPointer<QObject> account_;
    QUrl account_view_;
    QUrl account_footer_view_;
    QPointer<QObject> security_;
    QUrl security_view_;
    ViewTaskList tasks_;
};

}  // namespace kivo::ui::settings
