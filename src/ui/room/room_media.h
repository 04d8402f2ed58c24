#pragma once
// The media of the room's messages: the image viewer over the room (one at a time), the clips of
// the one audio player, videos opened with another program and files saved where the user
// chooses. Downloads stream to disk; nothing is held whole in memory.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "content/message_entry.h"
#include "core/error.h"
#include "core/runtime.h"
#include "core/view_task.h"
#include "media/media_ref.h"
#include "ui/lightbox/lightbox.h"

namespace mx {
class Client;
}

namespace kivo::ui::room {

inline constexpr const char* kVideoNotOpened = "Видео не открылось: ";
inline constexpr const char* kDownloadFailed = "Не удалось скачать: ";
inline constexpr const char* kNotAVideo = "тип файла не видео";
inline constexpr const char* kNoFileName = "у файла нет имени";

class TimelineModel;

struct RoomMediaOptions {
    std::filesystem::path media_folder;  // empty: the platform's private folder
    // Hands a downloaded video to the system; none: the platform's opener.
    std::function<Result<void>(const std::filesystem::path&)> open_path;
};

class RoomMedia : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the room view")

    Q_PROPERTY(kivo::ui::lightbox::Lightbox* lightbox READ lightbox NOTIFY lightboxChanged)

public:
    // The messages are the rows of `model` (which also shows the audio player's state); `client`
    // none: nothing downloads.
    RoomMedia(Runtime runtime, std::shared_ptr<mx::Client> client, TimelineModel* model, RoomMediaOptions options,
              QObject* parent);

    // ---- of one message (by its row id) ----
    // An image opens the viewer, a video opens with the system, a file or an audio message is saved.
    Q_INVOKABLE void activate_attachment(const QString& item_id);
    // Downloads the video into the private media folder, then hands it to the system.
    Q_INVOKABLE void open_media_externally(const QString& item_id);
    // Asks the screen for a target (saveDialogRequested), then saves there.
    Q_INVOKABLE void save_attachment(const QString& item_id);
    Q_INVOKABLE void save_attachment_to(const QString& item_id, const QUrl& target);
    // The audio card's play button: plays, pauses or resumes the clip in the one player.
    Q_INVOKABLE void play_audio(const QString& item_id);
    // A click on its track, `fraction` of the way along.
    Q_INVOKABLE void seek_audio(const QString& item_id, double fraction);

    // The image viewer over the room, one at a time; also opened for images the side column lists.
    void open_lightbox(const content::MessageEntry& message);
    Q_INVOKABLE void close_lightbox();
    kivo::ui::lightbox::Lightbox* lightbox() const { return lightbox_.get(); }

    // Downloads still running.
    std::size_t task_count() {
        tasks_.prune();
        return tasks_.size();
    }

signals:
    void lightboxChanged();
    // The viewer went away: the timeline is in sight again.
    void lightboxClosed();
    // A failure for the room's notice line.
    void notice(const QString& text);
    // The screen shows its save dialog in `folder` with the suggested name.
    void saveDialogRequested(const QString& item_id, const QUrl& folder, const QString& suggested_name);

private:
    const content::MessageEntry* find_message(const QString& item_id) const;
    // The audio of the message `item_id` and the player's key of it; absent for any other row.
    std::optional<std::pair<const content::AudioContent*, media::MediaRef>> audio_of(const QString& item_id) const;

    Runtime runtime_;
    std::shared_ptr<mx::Client> client_;
    TimelineModel* model_;
    RoomMediaOptions options_;
    std::unique_ptr<kivo::ui::lightbox::Lightbox, void (*)(kivo::ui::lightbox::Lightbox*)> lightbox_{
        nullptr, [](kivo::ui::lightbox::Lightbox* p) { p->deleteLater(); }};
    ViewTaskList tasks_;
};

}  // namespace kivo::ui::room
