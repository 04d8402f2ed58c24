/*
 * Keeps a draft of a room's name, topic and picture beside the values loaded from the room, and
 * sends just the fields that differ and that the user may change. The constructor starts the load,
 * and on_loaded() fills both the draft and the baseline. save() passes the changed fields to the
 * operations, and on_saved() either closes the dialog or takes the accepted fields as the new
 * baseline. Failures come back as display strings, and their prefix tells which field they belong
 * to.
 */
#include "ui/roomsettings/room_edit_view.h"

#include <QCoreApplication>
#include <QPointer>

#include <exception>
#include <utility>

#include "backend/image_prep.h"
#include "core/files.h"
#include "core/log.h"
#include "core/view_task.h"
#include "ui/components/qt_text.h"

namespace kivo::ui::roomsettings {

namespace {

constexpr const char* kLogTarget = "kivo::ui::room_edit";
// on_saved() tells the failed field by these prefixes, so they have to match the backend's wording
// exactly; a failure with none of them counts against the save as a whole.
constexpr std::string_view kNameStep = "название — ";
constexpr std::string_view kTopicStep = "описание — ";
constexpr std::string_view kAvatarStep = "аватар — ";
constexpr std::uint32_t kPreviewSide = 144;

bool starts_with(const std::string& text, std::string_view prefix) { return text.starts_with(prefix); }

}  // namespace

// Trims the ends and leaves inner spaces alone. Comparing and sending both use it, so what is sent
// is the same text that was found to differ.
QString input_text(const QString& text) { return text.trimmed(); }

RoomEditOps room_edit_ops(Runtime runtime, std::shared_ptr<mx::Room> room) {
    RoomEditOps ops;
    ops.load = [runtime, room]() { return runtime.spawn([room] { return backend::room_edit_permissions(room); }); };
    // The loaded image is dropped and only success or failure is returned: this is a test that the
    // file can be used, and the preview is drawn from its path.
    ops.read_image = [runtime](std::filesystem::path path) {
        return runtime.spawn([runtime, path = std::move(path)]() -> QCoro::Task<Result<void>> {
            auto reading = backend::load_image_file(runtime, path, kPreviewSide);
            auto image = co_await std::move(reading);
            if (!image) co_return std::unexpected(image.error());
            co_return Result<void>{};
        });
    };
    ops.save = [runtime, room](std::optional<std::string> name, std::optional<std::string> topic, AvatarStep avatar) {
        return runtime.spawn([runtime, room, name = std::move(name), topic = std::move(topic),
                              avatar = std::move(avatar)]() -> QCoro::Task<std::vector<std::string>> {
            // The backend takes the picture's bytes, not its path: read on the pool, as the preview was.
            std::optional<std::string> bytes;
            // An unreadable picture does not stop the save: the name and topic still go out, and
            // this text joins the other failures afterwards.
            std::optional<std::string> unreadable;
            if (const auto* path = std::get_if<std::filesystem::path>(&avatar)) {
                auto reading = runtime.spawn_blocking([path = *path] { return read_file(path); });
                auto picture = co_await std::move(reading);
                if (picture) {
                    bytes = std::move(*picture);
                } else {
                    unreadable = std::string(kAvatarStep) +
                                 picture.error().context(backend::kImageUnreadable).display();
                }
            }
            auto saving = backend::save_room_settings(runtime, room, name, topic, std::move(bytes));
            auto failures = co_await std::move(saving);
            if (unreadable) failures.push_back(std::move(*unreadable));
            // Empty bytes are passed both for an untouched picture and for a removal, so the
            // removal needs a call of its own. It runs even when an earlier step failed.
            if (std::holds_alternative<AvatarRemove>(avatar)) {
                auto removing = room->set_avatar(std::nullopt);
                auto removed = co_await std::move(removing);
                if (!removed) failures.push_back(std::string(kAvatarStep) + removed.error().display());
            }
            co_return failures;
        });
    };
    return ops;
}

RoomEditView::RoomEditView(RoomEditOps ops, content::RoomEntry room, QString avatar_source, QObject* parent)
    : QObject(parent), ops_(std::move(ops)), room_(std::move(room)), current_avatar_(std::move(avatar_source)) {
    // Not tied to the dialog's life beyond its own answer: a closed dialog drops it.
    view_task(this, [this, load = ops_.load()]() mutable -> ViewCoroutine {
        // Stays empty when the load throws, which on_loaded() turns into the Unavailable state.
        std::optional<backend::RoomEditInfo> values;
        try {
            values = co_await std::move(load);
        } catch (const std::exception& e) {
            log::get(kLogTarget)->warn("настройки комнаты не загрузились: {}", e.what());
        }
        on_loaded(std::move(values));
    });
}

// load_finished_ is set in both cases, because it is what separates Loading from Unavailable.
void RoomEditView::on_loaded(std::optional<backend::RoomEditInfo> values) {
    load_finished_ = true;
    if (values) {
        // The draft is copied from the values before they move into loaded_, so both start out
        // equal and has_changes() is false unless the picture was touched.
        name_ = qs(values->name);
        topic_ = qs(values->topic);
        loaded_ = std::move(values);
        emit loaded();
    }
    emit changed();
}

RoomEditView::State RoomEditView::state() const {
    if (!load_finished_) return State::Loading;
    return loaded_ ? State::Ready : State::Unavailable;
}

bool RoomEditView::topic_changed() const { return loaded_ && input_text(topic_) != input_text(qs(loaded_->topic)); }

bool RoomEditView::has_changes() const {
    // Both sides trimmed: spaces around a stored name are no edit of the user's.
    if (loaded_ && input_text(name_) != input_text(qs(loaded_->name))) return true;
    // A picture choice counts as a change without comparing files, so picking the same picture
    // again can be saved.
    return topic_changed() || !std::holds_alternative<Keep>(avatar_);
}

// Counts code points, not QString's UTF-16 units: an emoji such as 😀 is 1 here, where size() would
// say 2.
int RoomEditView::topic_length() const { return static_cast<int>(topic_.toUcs4().size()); }

// save() asks this again itself, so a call while one is running or with nothing changed has no
// effect.
bool RoomEditView::can_save() const { return loaded_ && !saving_ && has_changes() && !topic_too_long(); }

QString RoomEditView::rights_notice() const {
    if (!loaded_) return {};
    const int rights = int(can_name()) + int(can_topic()) + int(can_avatar());
    // All three rights need no notice; with one or two the text speaks of some rights, with none
    // of no rights.
    if (rights == 3) return {};
    return qs(rights == 0 ? kNoRights : kSomeRights);
}

bool RoomEditView::rights_notice_danger() const { return loaded_ && !can_name() && !can_topic() && !can_avatar(); }

QString RoomEditView::counter() const {
    const int length = topic_length();
    // The counter stays hidden up to and including kCounterFrom and appears with the next
    // character.
    if (length <= kCounterFrom) return {};
    return QStringLiteral("%1/%2").arg(length).arg(kTopicLimit);
}

QString RoomEditView::avatar_source() const {
    if (const auto* picked = std::get_if<NewPicture>(&avatar_))
        return QUrl::fromLocalFile(QString::fromStdString(picked->path.string())).toString();
    if (std::holds_alternative<Remove>(avatar_)) return {};
    return current_avatar_;
}

// A field that is empty or holds only spaces falls back to the room's known name, so the
// placeholder does not go blank while the user retypes.
QString RoomEditView::initials_name() const {
    const QString typed = input_text(name_);
    return typed.isEmpty() ? qs(room_.name.view()) : typed;
}

// The key is the other user's id in a direct chat and the room's id elsewhere; neither depends on
// the name, so editing that does not change the colour.
QString RoomEditView::colour_key() const { return qs(room_.dm_user_id ? room_.dm_user_id->view() : room_.room_id); }

// A newly picked picture can be taken back even when the room has none; otherwise there must be a
// current picture to remove.
bool RoomEditView::show_remove() const {
    if (!loaded_) return false;
    if (std::holds_alternative<NewPicture>(avatar_)) return true;
    return std::holds_alternative<Keep>(avatar_) && !current_avatar_.isEmpty();
}

bool RoomEditView::show_restore() const { return loaded_ && std::holds_alternative<Remove>(avatar_); }

void RoomEditView::set_name(const QString& text) {
    // Stopping on equal text ends the loop a field bound both ways would start: edit, changed(),
    // the same text written back.
    if (text == name_) return;
    name_ = text;
    emit changed();
}

void RoomEditView::set_topic(const QString& text) {
    if (text == topic_) return;
    topic_ = text;
    emit changed();
}

void RoomEditView::pick_avatar() {
    if (!avatar_enabled()) return;
    emit pickRequested();
}

// The reading works on file paths, so a URL that is not a local file is ignored.
void RoomEditView::avatar_chosen(const QUrl& file) {
    if (!file.isLocalFile()) return;
    read_avatar(std::filesystem::path(file.toLocalFile().toStdString()));
}

// The draft changes only after the file has been read, so an unreadable one leaves the previous
// choice in place and just sets the error.
void RoomEditView::read_avatar(std::filesystem::path path) {
    if (!avatar_enabled() || path.empty()) return;
    view_task(this, [this, path, reading = ops_.read_image(path)]() mutable -> ViewCoroutine {
        Result<void> read = fail(kImageUnreadable);
        try {
            read = co_await std::move(reading);
        } catch (const std::exception&) {
        }
        if (!read) {
            log::get(kLogTarget)->warn("аватар не прочитан: {}", log::escape_control(read.error().display()));
            error_ = qs(kImageUnreadable);
        } else {
            error_.clear();
            avatar_ = NewPicture{path};
        }
        emit changed();
    });
}

void RoomEditView::remove_avatar() {
    if (!avatar_enabled()) return;
    // Without a current picture there is nothing to remove on the server: dropping a new pick goes
    // back to Keep, and the picture no longer counts as a change.
    avatar_ = current_avatar_.isEmpty() ? AvatarChange{Keep{}} : AvatarChange{Remove{}};
    emit changed();
}

void RoomEditView::restore_avatar() {
    if (saving_) return;
    avatar_ = Keep{};
    emit changed();
}

// A field is filled in only when the user has the right to it and it differs; one left unset is
// not to be touched.
void RoomEditView::save() {
    if (!can_save()) return;
    std::optional<std::string> name;
    if (can_name() && input_text(name_) != input_text(qs(loaded_->name))) name = input_text(name_).toStdString();
    std::optional<std::string> topic;
    if (can_topic() && topic_changed()) topic = input_text(topic_).toStdString();
    AvatarStep avatar;
    if (can_avatar()) {
        if (std::holds_alternative<Remove>(avatar_)) avatar = AvatarRemove{};
        else if (const auto* picked = std::get_if<NewPicture>(&avatar_)) avatar = picked->path;
    }
    // Set before the operation is created, so can_save() is false until the answer arrives and a
    // second click sends nothing.
    saving_ = true;
    error_.clear();
    emit changed();
    // The save belongs to the room, not to the dialog: closing it drops only the answer.
    QPointer<RoomEditView> alive(this);
    // The sent values travel with the task, because the draft may be edited before the answer
    // comes, and on_saved() must know what the room was given.
    view_task(QCoreApplication::instance(),
              [alive, name, topic, avatar, saving = ops_.save(name, topic, avatar)]() mutable -> ViewCoroutine {
                  std::vector<std::string> failures;
                  try {
                      failures = co_await std::move(saving);
                  } catch (const std::exception& e) {
                      // The text of an exception has no field prefix, so on_saved() treats it as a
                      // failure of the whole save and leaves the baseline alone.
                      failures = {e.what()};
                  }
                  if (alive) alive->on_saved(std::move(failures), name, topic, avatar);
              });
}

void RoomEditView::on_saved(std::vector<std::string> failures, std::optional<std::string> name,
                            std::optional<std::string> topic, AvatarStep avatar) {
    saving_ = false;
    if (failures.empty()) {
        emit changed();
        emit closed();
        return;
    }
    bool name_failed = false, topic_failed = false, avatar_failed = false, other = false;
    for (const auto& f : failures) {
        if (starts_with(f, kNameStep)) name_failed = true;
        else if (starts_with(f, kTopicStep)) topic_failed = true;
        else if (starts_with(f, kAvatarStep)) avatar_failed = true;
        else other = true;
    }
    // What the room took is the new baseline, so a retry sends only what still differs. A task
    // that failed as a whole tells nothing about any field.
    if (!other) {
        // loaded_ is set here, since save() does not start without it. If the name went from "A"
        // to "B" and only the topic was refused, the baseline name becomes "B" and a retry sends
        // just the topic.
        if (name && !name_failed) loaded_->name = *name;
        if (topic && !topic_failed) loaded_->topic = *topic;
        // Once the picture is accepted, the choice goes back to Keep and the current picture
        // follows it, so has_changes() no longer counts it. If no picture was sent, neither branch
        // applies.
        if (!avatar_failed) {
            if (std::holds_alternative<AvatarRemove>(avatar)) {
                current_avatar_.clear();
                avatar_ = Keep{};
            } else if (const auto* path = std::get_if<std::filesystem::path>(&avatar)) {
                current_avatar_ = QUrl::fromLocalFile(QString::fromStdString(path->string())).toString();
                avatar_ = Keep{};
            }
        }
    }
    QString joined;
    // The messages keep their field prefixes, so the joined line still shows which field each one
    // is about.
    for (const auto& f : failures) {
        if (!joined.isEmpty()) joined += QStringLiteral("; ");
        joined += qs(f);
    }
    error_ = qs(kSaveFailed) + joined;
    emit changed();
}

}  // namespace kivo::ui::roomsettings
