/*
 * Drives the settings dialog: it tracks the chosen section, turns preferences, index figures and
 * the changelog into values for QML, and writes choices back to the preferences store. The account
 * and security pages are held as plain QObjects and reached by method or property name through
 * Qt's meta-object, so a page lacking a method is simply passed over. A typed display name is
 * handed to the account page whenever a section is chosen or the dialog is dismissed. Index
 * measuring and rebuilding run on blocking threads through the runtime, and their results come
 * back through tasks the dialog owns.
 */
#include "ui/settings/settings_dialog.h"

#include <QMetaProperty>
#include <exception>
#include <utility>

#include "core/log.h"
#include "platform/platform.h"
#include "session/services.h"
#include "ui/components/theme.h"
#include "ui/room/timeline_rules.h"
#include "updater/updater.h"

namespace kivo::ui::settings {
namespace {

// The view need not end in a zero byte, so its length is passed along.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

constexpr int kSectionCount = static_cast<int>(kSectionTitles.size());

}  // namespace

SettingsDialog::SettingsDialog(Runtime runtime, std::shared_ptr<session::ActiveSession> session,
                               prefs::PrefsStore* prefs, Options options, QObject* parent)
    : QObject(parent),
      runtime_(std::move(runtime)),
      session_(std::move(session)),
      prefs_(prefs),
      theme_(options.theme ? options.theme : Theme::instance()),
      saved_name_(std::move(options.own_name)),
      avatar_(std::move(options.own_avatar)),
      device_verified_(options.device_verified) {}

SettingsDialog::~SettingsDialog() = default;

// The name is saved first, even when the same section is chosen again. sectionChanged follows only
// a real change, while the work in the switch runs on each choice, so choosing Search again
// measures the index again.
void SettingsDialog::select_section(SectionId section) {
    save_display_name();
    if (section_ != section) {
        section_ = section;
        emit sectionChanged();
    }
    switch (section) {
        case SectionId::Search: load_index_stats(); break;
        case SectionId::Security:
            // The devices section reloads its list on every choice.
            if (security_ && security_->metaObject()->indexOfMethod("load_devices()") >= 0)
                QMetaObject::invokeMethod(security_, "load_devices");
            break;
        case SectionId::WhatsNew:
            if (prefs_) mark_changelog_seen(*prefs_);
            break;
        default: break;
    }
    // The crawler's figure is read when the section is drawn again.
    emit indexChanged();
}

// Stops at both ends instead of wrapping: step -1 from section 0 gives -1 and is ignored. The cast
// back relies on SectionId counting from 0 in the order of kSectionTitles.
void SettingsDialog::select_next(int step) {
    const int next = static_cast<int>(section_) + step;
    if (next < 0 || next >= kSectionCount) return;
    select_section(static_cast<SectionId>(next));
}

// A shorter way in than select_section: it switches and marks the changelog seen, without the name
// save or indexChanged.
void SettingsDialog::show_whats_new() {
    if (section_ != SectionId::WhatsNew) {
        section_ = SectionId::WhatsNew;
        emit sectionChanged();
    }
    if (prefs_) mark_changelog_seen(*prefs_);
}

void SettingsDialog::dismiss() {
    // The save goes out before closed, while the account page is still there to take it.
    save_display_name();
    emit closed();
}

void SettingsDialog::on_escape() {
    // The account section's confirmations and the device removal close before the dialog does.
    bool handled = false;
    for (QObject* page : {account_.data(), security_.data()}) {
        // Once a page has handled the key the next one is not asked, so one Escape closes one
        // thing.
        if (!page || handled) continue;
        // A page without escape() leaves `handled` false, and the dialog then closes. The method
        // must return bool to match the return argument.
        if (page->metaObject()->indexOfMethod("escape()") >= 0)
            QMetaObject::invokeMethod(page, "escape", Q_RETURN_ARG(bool, handled));
    }
    if (handled) return;
    dismiss();
}

// Does nothing until an account page is set. The page itself decides whether the typed name
// differs from the saved one.
void SettingsDialog::save_display_name() { call_account("save_display_name()"); }

// Takes a full signature such as "save_display_name()". True means the call was made, not that the
// page's work succeeded.
bool SettingsDialog::call_account(const char* method) {
    if (!account_ || account_->metaObject()->indexOfMethod(method) < 0) return false;
    QByteArray name(method);
    // The lookup above wants the signature, invokeMethod the bare name: "save_display_name()" is
    // cut at the bracket to "save_display_name".
    name.truncate(name.indexOf('('));
    return QMetaObject::invokeMethod(account_, name.constData());
}

QVariantList SettingsDialog::groups(SectionId section) const {
    QVariantList out;
    for (const auto& group : option_groups()) {
        if (static_cast<int>(group.section) != static_cast<int>(section)) continue;
        QVariantList rows;
        // The divider belongs above a row, so three rows get false, true, true.
        bool first = true;
        for (const auto& row : group.rows) {
            rows.push_back(
                QVariantMap{{"id", qs(row.id)}, {"title", qs(row.title)}, {"hint", qs(row.hint)}, {"divider", !first}});
            first = false;
        }
        out.push_back(QVariantMap{{"title", qs(group.title)}, {"rows", rows}});
    }
    return out;
}

// An id that matches no option row is ignored, and no signal is sent.
void SettingsDialog::toggle_pref(const QString& id) {
    const OptionRow* row = find_option(id.toStdString());
    if (!row || !prefs_) return;
    prefs_->toggle_flag(row->flag);
    emit prefsChanged();
}

void SettingsDialog::choose_theme(ThemeChoice mode) {
    if (!prefs_) return;
    // The cast goes by number, here and back again in theme(), so ThemeChoice and prefs::ThemeMode
    // must keep equal values.
    prefs_->set_theme(static_cast<prefs::ThemeMode>(mode));
    emit prefsChanged();
    // Switches the palette only when the resolved theme changes (KIVO_THEME still wins).
    if (theme_) theme_->reapply();
}

// Colours come from a palette made for the asked theme, not the active one, so light and dark
// previews can be shown together.
QVariantMap SettingsDialog::miniature(bool dark) const {
    const auto palette = theme::Palette::make(dark);
    // The placeholder bars have a fixed colour per theme.
    const theme::Hsla bar = dark ? theme::Hsla{0.6061f, 0.1111f, 0.1941f, 1.0f}
                                 : theme::Hsla{0.1146f, 0.2162f, 0.8549f, 1.0f};
    return {{"sidebar", to_qcolor(palette.bg_sidebar)},
            {"card", to_qcolor(palette.bg)},
            {"accent", to_qcolor(palette.accent)},
            {"bar", to_qcolor(bar)}};
}

void SettingsDialog::toggle_index_history() {
    if (!prefs_) return;
    prefs_->toggle_index_history();
    // The session's flag takes the value read back from the store instead of being flipped itself,
    // so the two cannot drift apart. Without a session only the preference changes.
    if (session_ && session_->watches) session_->watches->index_history.store(prefs_->get().index_history);
    emit prefsChanged();
}

// Returns at once; the figures arrive later with indexChanged. Without a session or a search index
// nothing is started.
void SettingsDialog::load_index_stats() {
    if (!session_ || !session_->search_index) return;
    tasks_.start([this, index = session_->search_index]() -> ViewCoroutine {
        std::optional<kivo::search::IndexDiskSize> stats;
        try {
            // Named before the co_await: g++ 12 destroys a lambda written inside it twice.
            auto measure = [index] { return kivo::search::index_disk_size_blocking(*index); };
            auto measuring = runtime_.spawn_blocking(std::move(measure));
            stats = co_await std::move(measuring);
        } catch (const std::exception& e) {
            log::get("kivo::ui::settings")->warn("поиск: статистика индекса недоступна: {}", e.what());
        }
        // After a failed measurement the earlier figures stay on show.
        if (!stats) co_return;
        index_stats_ = stats;
        emit indexChanged();
    });
}

void SettingsDialog::show_rebuild_confirm() {
    if (confirm_rebuild_) return;
    confirm_rebuild_ = true;
    emit confirmRebuildChanged();
}

void SettingsDialog::cancel_rebuild() {
    if (!confirm_rebuild_) return;
    confirm_rebuild_ = false;
    emit confirmRebuildChanged();
}

void SettingsDialog::rebuild_index() {
    // The question closes even when there is no index to rebuild.
    cancel_rebuild();
    if (!session_ || !session_->search_index || !session_->watches) return;
    // The reset runs to its end even when the dialog closes; only the reload is dropped then.
    tasks_.start([this, index = session_->search_index, status = session_->watches]() -> ViewCoroutine {
        try {
            // The job holds its own copies of the index and status handles and nothing of the
            // dialog, which may be gone before it ends.
            auto reset = [index, status] { reset_index_blocking(*index, *status); };
            auto resetting = runtime_.spawn_blocking(std::move(reset));
            co_await std::move(resetting);
        } catch (const std::exception& e) {
            log::get("kivo::ui::settings")->warn("поиск: индекс не пересобран: {}", e.what());
        }
        // Reached after a failed reset as well, so the figures are measured afresh either way.
        load_index_stats();
    });
}

void SettingsDialog::check_updates() {
    if (auto* updater = updater::Updater::instance(); updater && updater->enabled()) updater->check_now();
}

void SettingsDialog::set_account_page(QObject* controller, QUrl view, QUrl footer_view) {
    // Drops the old page's connections; setting the same page twice would otherwise run
    // follow_account_name twice per change. A null controller just clears the page.
    if (account_) disconnect(account_, nullptr, this, nullptr);
    account_ = controller;
    account_view_ = std::move(view);
    account_footer_view_ = std::move(footer_view);
    // The page's "savedName" is the name the server took; the sidebar follows it.
    if (controller) {
        const QMetaObject* meta = controller->metaObject();
        const int at = meta->indexOfProperty("savedName");
        // A page without "savedName", or with one that has no notify signal, is still accepted,
        // but its name is not followed. The slot is found by name, so follow_account_name has to
        // remain a slot without arguments.
        if (at >= 0 && meta->property(at).hasNotifySignal())
            connect(controller, meta->property(at).notifySignal(), this,
                    metaObject()->method(metaObject()->indexOfSlot("follow_account_name()")));
    }
    emit pagesChanged();
}

void SettingsDialog::follow_account_name() {
    if (!account_) return;
    const QString name = account_->property("savedName").toString();
    // In AccountSettings the notify signal is shared with the avatar and status, so it can arrive
    // with the name unchanged; accountChanged is then held back. An empty name is also passed
    // over.
    if (name.isEmpty() || name == saved_name_) return;
    saved_name_ = name;
    emit accountChanged();
}

void SettingsDialog::set_security_page(QObject* controller, QUrl view) {
    security_ = controller;
    security_view_ = std::move(view);
    emit pagesChanged();
}

// A new name is stored before settingsEvent goes out, so a listener that reads the header back
// already finds it.
void SettingsDialog::send(Event kind, const QString& payload) {
    if (kind == Event::DisplayNameChanged) {
        saved_name_ = payload;
        emit accountChanged();
    } else if (kind == Event::AvatarChanged) {
        emit accountChanged();
    }
    emit settingsEvent(kind, payload);
}

void SettingsDialog::set_status_text(QString text) {
    if (text == status_text_) return;
    status_text_ = std::move(text);
    emit statusTextChanged();
}

// The section's number is the index, so the titles must keep the order of SectionId.
QString SettingsDialog::section_title() const { return qs(kSectionTitles[static_cast<std::size_t>(section_)]); }

QStringList SettingsDialog::section_titles() const {
    QStringList out;
    for (auto title : kSectionTitles) out.push_back(qs(title));
    return out;
}

QString SettingsDialog::user_id() const { return session_ ? qs(session_->user_id) : QString(); }

QString SettingsDialog::header_name() const {
    return saved_name_.isEmpty() ? QStringLiteral("Без имени") : saved_name_;
}

QString SettingsDialog::version_text() const { return QStringLiteral("Версия ") + qs(kAppVersion); }

bool SettingsDialog::updates_enabled() const {
    auto* updater = updater::Updater::instance();
    return updater && updater->enabled();
}

// Keyed by the same row ids that groups() hands out and toggle_pref() accepts. Each row's flag is
// a member pointer into Prefs; without a store the map is empty.
QVariantMap SettingsDialog::options() const {
    QVariantMap out;
    if (!prefs_) return out;
    const prefs::Prefs p = prefs_->get();  // one copy for every row
    for (const auto& group : option_groups())
        for (const auto& row : group.rows) out.insert(qs(row.id), p.*(row.flag));
    return out;
}

QString SettingsDialog::index_protection_text() { return qs(platform::index_protection_text()); }

SettingsDialog::ThemeChoice SettingsDialog::theme() const {
    return prefs_ ? static_cast<ThemeChoice>(prefs_->get().theme) : ThemeChoice::Auto;
}

// Without a store, history indexing reads as on.
bool SettingsDialog::index_history() const { return prefs_ ? prefs_->get().index_history : true; }

// Shows a count of 0 until the first measurement has finished.
QString SettingsDialog::indexed_text() const {
    return qs(message_count_text(index_stats_ ? index_stats_->message_total : 0));
}

// Read from the crawler's progress at each call, not from the measured figures; without a session
// the default progress is shown.
QString SettingsDialog::complete_rooms() const {
    session::CrawlProgress progress;
    if (session_ && session_->watches) progress = session_->watches->crawl_progress.get();
    return qs(complete_rooms_text(progress.complete_rooms, progress.rooms));
}

QString SettingsDialog::disk_size_text() const {
    return qs(room::format_file_size(index_stats_ ? index_stats_->bytes : 0));
}

// The entry whose version equals the running one is marked installed; if none matches, none is
// marked.
QVariantList SettingsDialog::changelog_entries() const {
    QVariantList out;
    for (const auto& entry : changelog()) {
        QStringList items;
        for (auto item : entry.items) items.push_back(qs(item));
        out.push_back(QVariantMap{{"version", qs(entry.version)},
                                  {"date", qs(entry.date)},
                                  {"installed", entry.version == kAppVersion},
                                  {"items", items}});
    }
    return out;
}

}  // namespace kivo::ui::settings
