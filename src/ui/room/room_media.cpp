/*
 * Carries out what a user does with a message's attachment: shows an image in the lightbox, opens
 * a video in another program, plays audio or saves a file. Each action starts from an item id and
 * looks the message up in the model again, so no message is held between calls. Downloads run as
 * coroutines started through tasks_, with the work itself spawned on runtime_, and failures come
 * back as notice signals. Saving takes two calls, with the file dialog between them.
 */
#include "ui/room/room_media.h"

#include <unistd.h>

#include <exception>

#include "backend/media_download.h"
#include "core/log.h"
#include "media/audio_playback.h"
#include "platform/platform.h"
#include "ui/room/media_files.h"
#include "ui/room/media_url.h"
#include "ui/room/room_rules.h"
#include "ui/room/timeline_model.h"

namespace kivo::ui::room {

namespace {

// The length is passed along because a string_view need not end in a null byte.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

auto logger() { return log::get("kivo::ui::room"); }

struct MediaOfMessage {
    content::MediaSource source;
    std::string name;
};

// The whole file of the message's attachment (never a thumbnail) and the sender's name for it.
std::optional<MediaOfMessage> media_of(const content::MessageEntry& message) {
    using C = content::MessageContent;
    // A separate video source, when present, wins over the general one, which may then be
    // something other than the video.
    if (const auto* v = std::get_if<C::Video>(&message.content.kind))
        return MediaOfMessage{v->media.video.value_or(v->media.source), v->media.name.str()};
    if (const auto* i = std::get_if<C::Image>(&message.content.kind))
        return MediaOfMessage{i->media.source, i->media.name.str()};
    if (const auto* f = std::get_if<C::File>(&message.content.kind))
        return MediaOfMessage{f->file.source, f->file.name.str()};
    if (const auto* a = std::get_if<C::Audio>(&message.content.kind))
        return MediaOfMessage{a->audio.source, a->audio.name.str()};
    return std::nullopt;
}

// A new file of our own in the private folder (created exclusively, 0600), the download streamed
// into it; a failed download leaves nothing behind.
QCoro::Task<Result<std::filesystem::path>> download_to_private_file(std::shared_ptr<mx::Client> client,
                                                                    content::MediaSource source,
                                                                    std::filesystem::path folder, std::string stem,
                                                                    std::string extension) {
    // The folder must be ready before a file can be created in it; either failure ends the task
    // with no file made.
    if (auto ready = platform::prepare_private_dir(folder); !ready) co_return fail(ready.error());
    auto file = platform::create_private_file(folder, stem, extension);
    if (!file) co_return fail(file.error());
    ::close(file->fd);
    // The descriptor is closed because the download gets the file by path and writes to it there.
    std::string target = file->path.string();
    auto saved = co_await backend::save_media_to_file(std::move(client), std::move(source), target);
    if (!saved) {
        // With an error code, a failed removal neither throws nor hides the download error that is
        // returned.
        std::error_code ec;
        std::filesystem::remove(file->path, ec);
        co_return fail(saved.error());
    }
    co_return file->path;
}

}  // namespace

RoomMedia::RoomMedia(Runtime runtime, std::shared_ptr<mx::Client> client, TimelineModel* model,
                     RoomMediaOptions options, QObject* parent)
    : QObject(parent),
      runtime_(std::move(runtime)),
      client_(std::move(client)),
      model_(model),
      options_(std::move(options)) {}

const content::MessageEntry* RoomMedia::find_message(const QString& item_id) const {
    return model_->message(item_id.toStdString());
}

// A sticker, like a text message, matches no branch, so activating it does nothing.
void RoomMedia::activate_attachment(const QString& item_id) {
    const auto* message = find_message(item_id);
    if (!message) return;
    using C = content::MessageContent;
    if (const auto* image = std::get_if<C::Image>(&message->content.kind); image && !image->media.is_sticker)
        open_lightbox(*message);
    else if (std::holds_alternative<C::Video>(message->content.kind)) open_media_externally(item_id);
    else if (std::holds_alternative<C::File>(message->content.kind) ||
             std::holds_alternative<C::Audio>(message->content.kind))
        save_attachment(item_id);
}

void RoomMedia::open_lightbox(const content::MessageEntry& message) {
    const auto* image = std::get_if<content::MessageContent::Image>(&message.content.kind);
    if (!image) return;
    const auto& m = image->media;
    auto ref = media_ref_of(m.source, m.thumbnail);
    if (!ref) return;
    // A viewer that is still open is replaced here without lightboxClosed, since the lightbox as
    // such stays open.
    lightbox_.reset(new lightbox::Lightbox(std::move(*ref), m.width, m.height, qs(m.name.view()),
                                           qs(message.sender_name.view()), message.timestamp));
    auto* viewer = lightbox_.get();
    // Queued: the request comes from the viewer's own key or click handler, which must not see
    // its item destroyed under it.
    connect(viewer, &lightbox::Lightbox::close_requested, this, &RoomMedia::close_lightbox, Qt::QueuedConnection);
    connect(viewer, &lightbox::Lightbox::notice, this, &RoomMedia::notice);
    emit lightboxChanged();
}

void RoomMedia::close_lightbox() {
    // Close requests are queued, so a second one may arrive after the first has removed the
    // viewer; it ends here without another pair of signals.
    if (!lightbox_) return;
    // Removed before the signals go out, so handlers that read the lightbox find it already gone.
    lightbox_.reset();
    emit lightboxChanged();
    emit lightboxClosed();
}

void RoomMedia::open_media_externally(const QString& item_id) {
    const auto* message = find_message(item_id);
    const auto* video = message ? std::get_if<content::MessageContent::Video>(&message->content.kind) : nullptr;
    if (!video || !client_) return;
    // Only what the sender declared as a video, with our extension for that type: a name such as
    // "clip.mp4.desktop" or a type the system would run is never handed over.
    const auto extension = video_extension(video->media.mimetype.value_or(""));
    if (!extension) {
        emit notice(QString::fromUtf8(kVideoNotOpened) + QString::fromUtf8(kNotAVideo));
        return;
    }
    const auto media = media_of(*message);
    const auto folder = options_.media_folder.empty() ? platform::private_temp_dir("media") : options_.media_folder;
    // All that the download needs is copied now, because the message pointer may no longer be
    // valid once the coroutine has waited. The captures live in the lambda and not in the
    // coroutine's frame, so tasks_ has to keep the lambda until the coroutine ends.
    tasks_.start([this, client = client_, source = media->source, folder, stem = video_file_stem(media->name),
                  ext = *extension]() -> ViewCoroutine {
        // Stands as the answer when the spawned task throws: the handler below is empty, and the
        // user then reads this error.
        Result<std::filesystem::path> result = fail(kInterrupted);
        try {
            // This lambda is no coroutine itself. It passes its copies by value to
            // download_to_private_file, whose frame keeps them during the download.
            auto job = [client, source, folder, stem, ext] {
                return download_to_private_file(client, source, folder, stem, ext);
            };
            auto task = runtime_.spawn(std::move(job));
            result = co_await std::move(task);
        } catch (const std::exception&) {
        }
        if (!result) {
            emit notice(QString::fromUtf8(kVideoNotOpened) + qs(result.error().display()));
            co_return;
        }
        // The system's own failure to open it is the system's to show.
        const auto opened = options_.open_path ? options_.open_path(*result) : platform::open_path(*result);
        if (!opened) logger()->warn("медиа: система не открыла видео: {}", opened.error().display());
    });
}

std::optional<std::pair<const content::AudioContent*, media::MediaRef>> RoomMedia::audio_of(
    const QString& item_id) const {
    const auto* message = find_message(item_id);
    const auto* audio = message ? std::get_if<content::MessageContent::Audio>(&message->content.kind) : nullptr;
    auto ref = audio ? media_ref_of(audio->audio.source, std::nullopt) : std::nullopt;
    if (!ref) return std::nullopt;
    // The first pointer leads into the model's message, so callers must use it at once and not
    // keep it past a change of the model.
    return std::pair{&audio->audio, std::move(*ref)};
}

void RoomMedia::play_audio(const QString& item_id) {
    auto found = audio_of(item_id);
    if (!found) return;
    const content::AudioContent& audio = *found->first;
    media::audio::AudioClip clip;
    // Milliseconds become seconds, 1500 giving 1.5; a missing duration leaves the clip's default.
    if (audio.duration_ms) clip.duration = static_cast<double>(*audio.duration_ms) / 1000;
    clip.media = std::move(found->second);
    clip.mimetype = audio.mimetype;
    clip.name = audio.name.str();
    const auto folder = options_.media_folder.empty() ? platform::private_temp_dir("audio") : options_.media_folder;
    auto* player = media::audio::AudioPlayback::ensure(folder);
    // The model gets the player before the click is passed on, so it already holds it when
    // playback starts.
    model_->set_audio_player(player);
    player->on_audio_play_click(clip);
}

void RoomMedia::seek_audio(const QString& item_id, double fraction) {
    auto* player = media::audio::AudioPlayback::instance();
    // The player may not exist until something was played, and a seek then does nothing. The clip
    // is named by its media URI, not by the item id.
    if (const auto found = audio_of(item_id); player && found) player->seek_clip(found->second.source.uri, fraction);
}

// First half of saving: it proposes a folder and a file name and downloads nothing. The item id
// travels with the signal so that the answer can name the same message to save_attachment_to.
void RoomMedia::save_attachment(const QString& item_id) {
    const auto* message = find_message(item_id);
    const auto media = message ? media_of(*message) : std::nullopt;
    if (!media || !client_) return;
    const std::string name = backend::suggested_file_name(media->name);
    if (name.empty()) {
        emit notice(QString::fromUtf8(kDownloadFailed) + QString::fromUtf8(kNoFileName));
        return;
    }
    const auto folder = platform::save_dialog_dir();
    emit saveDialogRequested(item_id, QUrl::fromLocalFile(QString::fromStdString(folder.string())), qs(name));
}

void RoomMedia::save_attachment_to(const QString& item_id, const QUrl& target) {
    // Looked up anew, since the timeline may have changed while the dialog was open; a message
    // that is gone ends the save silently.
    const auto* message = find_message(item_id);
    const auto media = message ? media_of(*message) : std::nullopt;
    // An empty URL or one that is not a local file has no path to write to.
    if (!media || !client_ || !target.isLocalFile()) return;
    tasks_.start(
        [this, client = client_, source = media->source, path = target.toLocalFile().toStdString()]() -> ViewCoroutine {
            // As with videos, an exception leaves this error in place. Success is silent, and a
            // failure gives one notice.
            Result<void> result = fail(kInterrupted);
            try {
                auto job = [client, source, path] { return backend::save_media_to_file(client, source, path); };
                auto task = runtime_.spawn(std::move(job));
                result = co_await std::move(task);
            } catch (const std::exception&) {
            }
            if (!result) emit notice(QString::fromUtf8(kDownloadFailed) + qs(result.error().display()));
        });
}

}  // namespace kivo::ui::room
