#pragma once
// The room edit dialog: the room's name, description and picture, loaded with the user's rights
// and saved field by field. MainView opens it for the open room and drops it on closed(); a save
// already sent still reaches the room, only its result is dropped. RoomEditDialog.qml draws it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "backend/room_settings.h"
#include "content/room_entry.h"
#include "core/error.h"
#include "core/runtime.h"
#include "matrix/client/room.h"

namespace kivo::ui::roomsettings {

inline constexpr const char* kUnavailable =
    "Комната недоступна: настройки можно менять только в комнатах, где вы состоите.";
inline constexpr const char* kNoRights = "Ваша роль в этой комнате не позволяет менять её оформление.";
inline constexpr const char* kSomeRights = "Часть настроек недоступна: не хватает прав в этой комнате.";
inline constexpr const char* kImageUnreadable = "Не удалось прочитать изображение";
inline constexpr const char* kSaveFailed = "Не удалось сохранить: ";
inline constexpr int kTopicLimit = 1000;
inline constexpr int kCounterFrom = 800;

// The text with Unicode white space removed at both ends.
QString input_text(const QString& text);

// The picture step of a save: none, removal, or the chosen file.
struct AvatarRemove {};
using AvatarStep = std::variant<std::monostate, AvatarRemove, std::filesystem::path>;

// What the dialog asks of the room; each call runs on the run time.
struct RoomEditOps {
    std::function<QCoro::Task<std::optional<backend::RoomEditInfo>>()> load;
    // Reads and decodes the file; an error when it is no image.
    std::function<QCoro::Task<Result<void>>(std::filesystem::path)> read_image;
    // One text per failed field ("название — …", "описание — …", "аватар — …").
    std::function<QCoro::Task<std::vector<std::string>>(std::optional<std::string>, std::optional<std::string>,
                                                        AvatarStep)>
        save;
};
RoomEditOps room_edit_ops(Runtime runtime, std::shared_ptr<mx::Room> room);

class RoomEditView : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(RoomEditViewController)
    QML_UNCREATABLE("created by the main view")

public:
    enum class State { Loading, Unavailable, Ready };
    Q_ENUM(State)

private:
    Q_PROPERTY(State state READ state NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(bool canName READ can_name NOTIFY changed)
    Q_PROPERTY(bool canTopic READ can_topic NOTIFY changed)
    Q_PROPERTY(bool canAvatar READ can_avatar NOTIFY changed)
    Q_PROPERTY(bool avatarEnabled READ avatar_enabled NOTIFY changed)
    Q_PROPERTY(bool canSave READ can_save NOTIFY changed)
    Q_PROPERTY(QString name READ name NOTIFY loaded)
    Q_PROPERTY(QString topic READ topic NOTIFY loaded)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString rightsNotice READ rights_notice NOTIFY changed)
    Q_PROPERTY(bool rightsNoticeDanger READ rights_notice_danger NOTIFY changed)
    Q_PROPERTY(QString counter READ counter NOTIFY changed)
    Q_PROPERTY(bool topicTooLong READ topic_too_long NOTIFY changed)
    Q_PROPERTY(QString avatarSource READ avatar_source NOTIFY changed)
    Q_PROPERTY(QString initialsName READ initials_name NOTIFY changed)
    Q_PROPERTY(QString colourKey READ colour_key CONSTANT)
    Q_PROPERTY(bool showRemove READ show_remove NOTIFY changed)
    Q_PROPERTY(bool showRestore READ show_restore NOTIFY changed)

public:
    // `avatar_source` is the address the room's current picture is drawn from (empty: none).
    RoomEditView(RoomEditOps ops, content::RoomEntry room, QString avatar_source, QObject* parent = nullptr);

    State state() const;
    bool saving() const { return saving_; }
    bool can_name() const { return loaded_ && loaded_->can_change_name; }
    bool can_topic() const { return loaded_ && loaded_->can_change_topic; }
    bool can_avatar() const { return loaded_ && loaded_->can_change_avatar; }
    bool avatar_enabled() const { return can_avatar() && !saving_; }
    bool can_save() const;
    QString name() const { return name_; }
    QString topic() const { return topic_; }
    QString error() const { return error_; }
    QString rights_notice() const;
    bool rights_notice_danger() const;
    QString counter() const;
    bool topic_too_long() const { return topic_length() > kTopicLimit; }
    QString avatar_source() const;
    QString initials_name() const;
    QString colour_key() const;
    // The room's picture can be removed even when it never drew (a fetch or decode failed).
    bool show_remove() const;
    bool show_restore() const;
    bool has_changes() const;
    bool topic_changed() const;
    int topic_length() const;

    Q_INVOKABLE void set_name(const QString& text);
    Q_INVOKABLE void set_topic(const QString& text);
    // Asks the screen for a file (pickRequested); the answer comes to avatar_chosen.
    Q_INVOKABLE void pick_avatar();
    Q_INVOKABLE void avatar_chosen(const QUrl& file);
    void read_avatar(std::filesystem::path path);
    Q_INVOKABLE void remove_avatar();
    Q_INVOKABLE void restore_avatar();
    Q_INVOKABLE void save();
    Q_INVOKABLE void request_close() { emit closed(); }

signals:
    void changed();
    // The values arrived: the fields take them.
    void loaded();
    void pickRequested();
    void closed();

private:
    void on_loaded(std::optional<backend::RoomEditInfo> values);
    void on_saved(std::vector<std::string> failures, std::optional<std::string> name, std::optional<std::string> topic,
                  AvatarStep avatar);

    struct Keep {};
    struct Remove {};
    struct NewPicture {
        std::filesystem::path path;
    };
    using AvatarChange = std::variant<Keep, Remove, NewPicture>;

    RoomEditOps ops_;
    content::RoomEntry room_;
    QString current_avatar_;  // what Keep shows; follows a saved picture step
    std::optional<backend::RoomEditInfo> loaded_;
    bool load_finished_ = false;
    bool saving_ = false;
    QString error_;
    AvatarChange avatar_ = Keep{};
    QString name_;
    QString topic_;
};

}  // namespace kivo::ui::roomsettings
