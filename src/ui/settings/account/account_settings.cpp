/*
 * Backs an account settings page with profile edits, the key backup state, the device list and
 * signing other devices out. Requests go through the runtime, and their results come back in
 * coroutines that change the fields and emit the matching change signal. Profile saves run on the
 * hooks' keeper when there is one, so their result can be delivered after this object is gone; the
 * backup, device and removal requests are tied to this object. Removing a device is a dialogue of
 * one or more rounds: removal_ holds the device, the stage the last answer asked for, and a serial
 * that ties each answer to the panel that sent it.
 */
#include "ui/settings/account/account_settings.h"

#include <utility>

#include <QClipboard>
#include <QGuiApplication>

#include <qcoro/qcorotimer.h>
#include <spdlog/spdlog.h>

#include "core/files.h"
#include "core/log.h"
#include "core/outside_text.h"
#include "core/unicode.h"
#include "matrix/client/client.h"
#include "matrix/client/recovery.h"
#include "matrix/core/secret.h"
#include "media/media_ref.h"
#include "platform/platform.h"
#include "ui/components/media_image_provider.h"

namespace kivo::ui::account_settings {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Where the backup stands: a backup on the server whose key this device holds is in use, one
// without the key needs the recovery key, none at all is missing. Client thread.
QCoro::Task<AccountSettings::Backup> backup_state(std::shared_ptr<mx::Recovery> recovery) {
    // Unknown covers both a session without recovery and a request that failed, so a network error
    // is never reported as a missing backup.
    if (!recovery) co_return AccountSettings::Backup::Unknown;
    auto asking = recovery->current_backup();
    auto current = co_await std::move(asking);
    if (!current) co_return AccountSettings::Backup::Unknown;
    // Two layers are unwrapped here: the outer result says whether the question was answered, the
    // inner optional whether there is a backup at all.
    if (!*current) co_return AccountSettings::Backup::Missing;
    co_return recovery->holds_key_of(**current) ? AccountSettings::Backup::Active : AccountSettings::Backup::NeedsKey;
}

// The chosen file read on the blocking pool, then re-encoded and uploaded; no path removes the
// avatar. Client thread.
QCoro::Task<Result<std::optional<std::string>>> read_and_upload(Runtime runtime, std::shared_ptr<mx::Client> client,
                                                                std::optional<std::string> path) {
    // Stays empty when there is no path, and that empty value is what asks upload_avatar for a
    // removal. A file that can't be read returns its error before anything is uploaded, so a
    // failed read can't turn into a removal.
    std::optional<std::string> bytes;
    if (path) {
        auto reading = runtime.spawn_blocking([path] { return read_file(*path); });
        auto read = co_await std::move(reading);
        if (!read) co_return std::unexpected(read.error());
        bytes = std::move(*read);
    }
    auto uploading = session::upload_avatar(runtime, std::move(client), std::move(bytes));
    co_return co_await std::move(uploading);
}

}  // namespace

AccountHooks desktop_hooks(QObject* keeper) {
    AccountHooks hooks;
    hooks.keeper = keeper;
    hooks.open_url = [](const std::string& url) { return platform::open_url(url).has_value(); };
    hooks.copy_text = [](const QString& text) {
        if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
    };
    return hooks;
}

// The same display name fills the editable text and saved_name_, so an untouched field counts as
// already saved. An empty avatar address is stored as no address, which lets avatar_image test
// only for presence.
AccountSettings::AccountSettings(Runtime runtime, std::shared_ptr<session::ActiveSession> session, AccountHooks hooks,
                                 std::optional<std::string> display_name, std::optional<std::string> avatar_url,
                                 bool device_verified, QObject* parent)
    : QObject(parent),
      runtime_(std::move(runtime)),
      session_(std::move(session)),
      hooks_(std::move(hooks)),
      name_text_(qs(display_name.value_or(""))),
      saved_name_(display_name.value_or("")),
      avatar_url_(avatar_url && !avatar_url->empty() ? std::move(avatar_url) : std::nullopt),
      device_verified_(device_verified),
      model_(new DeviceListModel(this)) {}

AccountSettings::~AccountSettings() = default;

// ---- profile ----

QString AccountSettings::user_id() const { return session_ ? qs(session_->user_id) : QString(); }

QString AccountSettings::homeserver() const {
    return session_ && session_->client ? session_->client->homeserver().toString() : QString();
}

// The equality check keeps a two-way binding from signalling again when the field writes back the
// value it was just given.
void AccountSettings::set_name_text(const QString& text) {
    if (text == name_text_) return;
    name_text_ = text;
    emit nameTextChanged();
}

// Trimming only decides whether the name is blank. A name such as " Анна " is returned with its
// spaces, while save_display_name sends the trimmed form.
QString AccountSettings::shown_name() const {
    const QString trimmed = qs(unicode::trim_white_space(name_text_.toStdString()));
    return trimmed.isEmpty() ? QStringLiteral("Без имени") : name_text_;
}

QString AccountSettings::avatar_image() const {
    if (!avatar_url_) return {};
    media::MediaRef ref;
    ref.source.uri = *avatar_url_;
    return media_image_url(ref, MediaImageBucket::Avatar);
}

// Sends the trimmed name and reconciles the fields when the answer arrives. Blank names are
// ignored rather than sent, so the name can't be cleared from here.
void AccountSettings::save_display_name() {
    const std::string name = unicode::trim_white_space(name_text_.toStdString());
    if (name.empty() || !session_) return;
    // The server's name is the one to compare with: a failed save is sent again.
    if (name == saved_name_ && !name_failed_) return;
    // Only a repeat of the name now being sent is dropped. A different name starts its own request
    // beside the first one.
    if (name_in_flight_ == name) return;
    name_in_flight_ = name;
    emit profileChanged();
    // The coroutine may outlive this object because it runs on the keeper, so members are reached
    // through the guarded pointer and the hook is copied into the capture.
    QPointer<AccountSettings> self(this);
    QObject* keeper = hooks_.keeper ? hooks_.keeper.data() : this;
    auto job = [client = session_->client, name] { return session::set_display_name(client, name); };
    auto request = runtime_.spawn(std::move(job));
    view_task(keeper, [self, name, request = std::move(request), saved = hooks_.name_saved]() mutable -> ViewCoroutine {
        Result<void> done = fail(Error("прервано"));
        try {
            done = co_await std::move(request);
        } catch (const std::exception& e) {
            done = fail(Error(e.what()));
        }
        // The hook is called before the check on self, so the rest of the program learns of the
        // new name even if the settings were closed meanwhile.
        if (done && saved) saved(name);
        if (!self) co_return;
        // Cleared only by the request it belongs to. If "A" is being sent and then "B" is saved,
        // the answer for "A" finds "B" here and leaves it, so a second save of "B" is still
        // recognised as a repeat.
        if (self->name_in_flight_ == name) self->name_in_flight_.reset();
        if (done) {
            self->saved_name_ = name;
            self->name_failed_ = false;
            // The status line is shared with the avatar upload, so a successful name save removes
            // only a message that starts with its own prefix.
            if (self->status_text_.startsWith(QStringLiteral("Имя не сохранилось: "))) self->status_text_.clear();
        } else {
            self->name_failed_ = true;
            self->status_text_ = QStringLiteral("Имя не сохранилось: ") + qs(done.error().display());
        }
        emit self->profileChanged();
    });
}

// An empty URL takes the same route as remove_avatar. A URL that isn't a local file is refused
// with a message before any request starts.
void AccountSettings::start_avatar_upload(const QUrl& file) {
    if (file.isEmpty()) return upload(std::nullopt);
    if (!file.isLocalFile()) {
        status_text_ = QStringLiteral("Не удалось обновить аватар: это не файл на этом компьютере");
        emit profileChanged();
        return;
    }
    upload(file.toLocalFile().toStdString());
}

void AccountSettings::remove_avatar() { upload(std::nullopt); }

// Shared by upload and removal; no path means removal. One request runs at a time, and a call made
// during it is dropped, not queued. The old avatar stays in avatar_url_ until the request
// succeeds, so a failure leaves it shown.
void AccountSettings::upload(std::optional<std::string> path) {
    if (avatar_uploading_ || !session_) return;
    avatar_uploading_ = true;
    status_text_.clear();
    emit profileChanged();
    QPointer<AccountSettings> self(this);
    QObject* keeper = hooks_.keeper ? hooks_.keeper.data() : this;
    auto job = [runtime = runtime_, client = session_->client, path] { return read_and_upload(runtime, client, path); };
    auto request = runtime_.spawn(std::move(job));
    // Finished on the keeper, so a dialog closed meanwhile still leaves the new avatar shown.
    view_task(keeper, [self, request = std::move(request), saved = hooks_.avatar_saved]() mutable -> ViewCoroutine {
        Result<std::optional<std::string>> done = fail(Error("прервано"));
        try {
            done = co_await std::move(request);
        } catch (const std::exception& e) {
            done = fail(Error(e.what()));
        }
        if (done && saved) saved(*done);
        if (!self) co_return;
        self->avatar_uploading_ = false;
        if (done) {
            self->avatar_url_ = *done;
        } else {
            self->status_text_ = QStringLiteral("Не удалось обновить аватар: ") + qs(done.error().display());
        }
        emit self->profileChanged();
    });
}

// copies_ counts the clicks since the label was last reset, and the first timer to finish sets it
// to zero whatever the count. With three quick clicks it goes 1, 2, 3, then 0, and the two later
// timers set 0 again.
void AccountSettings::copy_matrix_id() {
    if (hooks_.copy_text) hooks_.copy_text(user_id());
    ++copies_;
    emit copiedChanged();
    // Each click has its own timer: the label comes back after the first one of a burst.
    view_task(this, [this]() -> ViewCoroutine {
        co_await QCoro::sleepFor(copied_delay_);
        copies_ = 0;
        emit copiedChanged();
    });
}

void AccountSettings::open_sign_out_confirm() {
    if (sign_out_confirm_open_) return;
    sign_out_confirm_open_ = true;
    emit signOutConfirmChanged();
}

void AccountSettings::cancel_sign_out() {
    if (!sign_out_confirm_open_) return;
    sign_out_confirm_open_ = false;
    emit signOutConfirmChanged();
}

// Only emits the signal: the confirmation stays open and no session state changes here, so the
// sign-out itself belongs to whoever is connected.
void AccountSettings::confirm_sign_out() { emit signOut(); }

// Closes one layer per call, the sign-out confirmation before the removal panel. False means
// neither was open, so the key press was not used.
bool AccountSettings::escape() {
    if (sign_out_confirm_open_) {
        cancel_sign_out();
        return true;
    }
    if (removal_) {
        cancel_device_removal();
        return true;
    }
    return false;
}

// ---- security ----

QString AccountSettings::backup_text() const {
    switch (backup_) {
        case Backup::Checking: return QStringLiteral("Проверяем резервную копию…");
        case Backup::Active: return QStringLiteral("Ключи сообщений восстанавливаются из резервной копии");
        case Backup::NeedsKey: return QStringLiteral("Введите ключ восстановления, чтобы получить старые ключи");
        case Backup::Missing: return QStringLiteral("Резервной копии ключей на сервере нет");
        case Backup::Unknown: break;
    }
    return QStringLiteral("Не удалось узнать состояние резервной копии");
}

// The backup is asked about once per object, while the device list is loaded again on every call
// unless a load is already running.
void AccountSettings::open_security() {
    if (!backup_checked_) check_backup();
    load_devices();
}

void AccountSettings::check_backup() {
    // Set before the request, so opening the page again while it runs doesn't start a second one.
    // A failed check leaves it set too; after that only a direct call to check_backup asks again.
    backup_checked_ = true;
    if (!session_) {
        backup_ = Backup::Unknown;
        emit backupChanged();
        return;
    }
    auto job = [recovery = session_->encryption.recovery] { return backup_state(recovery); };
    auto request = runtime_.spawn(std::move(job));
    backup_task_.start([this, request = std::move(request)]() mutable -> ViewCoroutine {
        Backup state = Backup::Unknown;
        try {
            state = co_await std::move(request);
        } catch (const std::exception&) {
            // The run time is going away.
        }
        backup_ = state;
        emit backupChanged();
    });
}

QString AccountSettings::devices_title() const {
    if (!loaded_) return QStringLiteral("Устройства");
    return QStringLiteral("Устройства · ") + QString::number(model_->count());
}

// Rows already loaded win over a later failure: with three devices listed and a failed reload the
// answer is still List. Failed shows only when there are no rows, Empty when a load succeeded with
// none, and Nothing before the first result.
AccountSettings::DevicesBody AccountSettings::devices_body() const {
    if (!loaded_ || model_->count() == 0) {
        if (devices_failed_) return DevicesBody::Failed;
        return loaded_ ? DevicesBody::Empty : DevicesBody::Nothing;
    }
    return DevicesBody::List;
}

// devices_loading_ is raised here and lowered only in on_devices_loaded, so each path has to end
// there, the one without a session included; otherwise later calls would return at the first line.
void AccountSettings::load_devices() {
    if (devices_loading_) return;
    devices_loading_ = true;
    emit devicesChanged();
    if (!session_) {
        on_devices_loaded(fail(Error("нет сессии")));
        return;
    }
    auto job = [client = session_->client, recovery = session_->encryption.recovery] {
        return session::list_own_devices(client, recovery);
    };
    auto request = runtime_.spawn(std::move(job));
    devices_task_.start([this, request = std::move(request)]() mutable -> ViewCoroutine {
        Result<std::vector<session::DeviceEntry>> rows = fail(Error("прервано"));
        try {
            rows = co_await std::move(request);
        } catch (const std::exception& e) {
            rows = fail(Error(e.what()));
        }
        on_devices_loaded(std::move(rows));
    });
}

// A failure keeps the previous rows and loaded_ as they were and only raises devices_failed_.
void AccountSettings::on_devices_loaded(Result<std::vector<session::DeviceEntry>> result) {
    devices_loading_ = false;
    if (!result) {
        log::get("kivo::ui")->warn("устройства: {}", result.error().display());
        devices_failed_ = true;
        emit devicesChanged();
        return;
    }
    const bool still_listed = removal_ &&
                              std::any_of(result->begin(), result->end(), [&](const session::DeviceEntry& d) {
                                  return d.device_id == removal_->device_id;
                              });
    // The device being removed is gone from the new list, for example signed out elsewhere, so its
    // panel closes. This has to be settled before the rows are moved into the model below.
    if (removal_ && !still_listed) {
        removal_.reset();
        emit passwordCleared();
        emit removalChanged();
    }
    model_->replace(std::move(*result));
    loaded_ = true;
    devices_failed_ = false;
    emit devicesChanged();
}

QString AccountSettings::removal_device() const { return removal_ ? qs(removal_->device_id) : QString(); }

// No stage means the server hasn't been asked yet. A stored stage is either a browser or a
// password demand, since a finished removal resets removal_ instead of being stored.
AccountSettings::RemovalStage AccountSettings::removal_stage() const {
    if (!removal_ || !removal_->stage) return RemovalStage::Ask;
    return std::holds_alternative<session::device_removal::NeedsBrowser>(*removal_->stage) ? RemovalStage::Browser
                                                                                           : RemovalStage::Password;
}

QString AccountSettings::removal_title() const {
    if (!removal_) return {};
    // Falls back to the device id both when the device has no name and when it is no longer in the
    // model.
    const session::DeviceEntry* device = model_->find(removal_->device_id);
    // A device's name is anyone's with the account to choose: isolated in the sentence.
    const QString name = qs(
        unicode::isolate_outside_text(device ? device->display_name.value_or(device->device_id) : removal_->device_id));
    switch (removal_stage()) {
        case RemovalStage::Ask: return QStringLiteral("Выйти на «") + name + QStringLiteral("»?");
        case RemovalStage::Password:
            return QStringLiteral("Введите пароль аккаунта, чтобы выйти на «") + name + QStringLiteral("».");
        case RemovalStage::Browser: break;
    }
    return QStringLiteral("Подтвердите выход на странице, открытой в браузере, затем нажмите «Готово».");
}

std::string AccountSettings::removal_page() const {
    if (!removal_ || !removal_->stage) return {};
    const auto* browser = std::get_if<session::device_removal::NeedsBrowser>(&*removal_->stage);
    return browser ? browser->url : std::string();
}

QString AccountSettings::removal_error() const { return removal_ && removal_->error ? *removal_->error : QString(); }

// The current device is refused, as is an id that isn't in the list. Starting on another device
// replaces the open panel, and the new serial makes an answer still on its way to the old one
// stale.
void AccountSettings::start_device_removal(const QString& device_id) {
    const std::string id = device_id.toStdString();
    const session::DeviceEntry* device = model_->find(id);
    if (!device || device->current) return;
    removal_ = Removal{id, std::nullopt, std::nullopt, false, ++removal_serial_};
    emit passwordCleared();
    emit removalChanged();
}

void AccountSettings::cancel_device_removal() {
    if (!removal_) return;
    removal_.reset();
    emit passwordCleared();
    emit removalChanged();
}

// Runs one round of the removal. The first call carries no authentication; if the answer demands a
// password or a browser confirmation, that demand is kept as the stage, and the next call answers
// it with the session value it brought.
void AccountSettings::sign_out_device(const QString& password) {
    if (!removal_ || removal_->busy || !session_) return;
    session::DeviceAuth auth = session::device_auth::None{};
    if (removal_->stage) {
        if (const auto* p = std::get_if<session::device_removal::NeedsPassword>(&*removal_->stage)) {
            QByteArray typed = password.toUtf8();
            auth = session::device_auth::Password{mx::SecretString(std::string_view(typed.data(), typed.size())),
                                                  p->session};
            // Overwrites the temporary UTF-8 bytes of the password, so it must come after the
            // secret has been built from them.
            mx::detail::cleanse(typed.data(), static_cast<std::size_t>(typed.size()));
        } else if (const auto* b = std::get_if<session::device_removal::NeedsBrowser>(&*removal_->stage)) {
            auth = session::device_auth::BrowserConfirmed{b->session};
        }
    }
    // Blocks a second request from the same panel until on_device_signed_out lowers it.
    removal_->busy = true;
    removal_->error.reset();
    emit removalChanged();
    // Copied now because removal_ may be reset or replaced before the answer comes.
    const std::uint64_t serial = removal_->serial;
    auto job = [client = session_->client, id = removal_->device_id, auth = std::move(auth)]() mutable {
        return session::delete_device(client, id, std::move(auth));
    };
    auto request = runtime_.spawn(std::move(job));
    view_task(this, [this, serial, request = std::move(request)]() mutable -> ViewCoroutine {
        Result<session::DeviceRemoval> result = fail(Error("прервано"));
        try {
            result = co_await std::move(request);
        } catch (const std::exception& e) {
            result = fail(Error(e.what()));
        }
        on_device_signed_out(serial, std::move(result));
    });
}

// Applies the answer of one round. If a request left with serial 1 and the panel was reopened as
// serial 2, even for the same device, the answer no longer matches. An error keeps the stage, so
// the next attempt replies to the same demand.
void AccountSettings::on_device_signed_out(std::uint64_t serial, Result<session::DeviceRemoval> result) {
    // A panel cancelled or moved to another device meanwhile drops the answer.
    if (!removal_ || removal_->serial != serial) return;
    removal_->busy = false;
    // What was typed went with the request; the field does not keep it either.
    emit passwordCleared();
    if (!result) {
        removal_->error = qs(result.error().display());
    } else if (std::holds_alternative<session::device_removal::Done>(*result)) {
        // Copied out first, since resetting removal_ destroys the id that the model still needs.
        const std::string id = removal_->device_id;
        removal_.reset();
        model_->remove_device(id);
        show_notice();
    } else {
        // Points into the result, so the page has to be opened before the result is moved into the
        // stage. For the same reason was_browser is read before the old stage is overwritten.
        const auto* browser = std::get_if<session::device_removal::NeedsBrowser>(&*result);
        // The page opens once, and only over https on the homeserver's own host.
        const bool was_browser = removal_->stage &&
                                 std::holds_alternative<session::device_removal::NeedsBrowser>(*removal_->stage);
        if (browser && !was_browser && hooks_.open_url &&
            session::may_open_fallback(browser->url, homeserver().toStdString())) {
            hooks_.open_url(browser->url);
        }
        removal_->stage = std::move(*result);
    }
    emit removalChanged();
    emit devicesChanged();
}

void AccountSettings::show_notice() {
    notice_ = QStringLiteral("Сессия завершена");
    emit devicesChanged();
    // A later success within the pause is cleared by this first timer too.
    view_task(this, [this]() -> ViewCoroutine {
        co_await QCoro::sleepFor(notice_delay_);
        // After two quick successes the first timer clears the text, and the second finds it empty
        // and stops without another signal.
        if (notice_ != QStringLiteral("Сессия завершена")) co_return;
        notice_.clear();
        emit devicesChanged();
    });
}

// Each pause reads its length when it starts, so a change here affects only later ones.
void AccountSettings::set_delays(std::chrono::milliseconds copied, std::chrono::milliseconds notice) {
    copied_delay_ = copied;
    notice_delay_ = notice;
}

}  // namespace kivo::ui::account_settings
