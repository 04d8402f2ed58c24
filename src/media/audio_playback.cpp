/*
 * Plays one clip at a time: a click downloads the bytes in a task, writes them to a file, opens a
 * player on that file and starts a timer that copies the player's status into the shown fields.
 * clip_ holds the key of the current clip. The task, the poll and the stop compare their own key
 * with it after any wait, so a late result for a replaced clip changes nothing. Failures of
 * download, opening and playback meet in stop_clip(), which marks the key unplayable and resets
 * the rest. State changes end in changed(), which the views listen to.
 */
#include "media/audio_playback.h"

#include <algorithm>
#include <cctype>

#include <QCoreApplication>
#include <system_error>

#include "core/files.h"
#include "core/log.h"
#include "core/result_task.h"

namespace kivo::media::audio {
namespace {

AudioPlayback*& global() {
    static AudioPlayback* playback = nullptr;
    return playback;
}

// The cast matters because isalnum() is undefined for a negative char. The test against 0x80 keeps
// the result ASCII even in a locale that counts higher bytes as letters.
bool is_ascii_alnum(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80;
}

}  // namespace

// The characters are appended while walking backwards, so the stem is reversed: "x/ab-12" gives
// "21bax". A key without a letter or digit gives "clip", so the file name is never just an
// extension.
std::string clip_file_stem(const std::string& key) {
    std::string stem;
    for (auto it = key.rbegin(); it != key.rend() && stem.size() < 40; ++it) {
        if (is_ascii_alnum(*it)) stem += *it;
    }
    return stem.empty() ? std::string("clip") : stem;
}

std::string clip_extension(const std::string& name, const std::optional<std::string>& mimetype) {
    if (const auto dot = name.rfind('.'); dot != std::string::npos) {
        const std::string ext = name.substr(dot + 1);
        // Letters and digits only: the name comes from a stranger's message and ends up in a path.
        if (!ext.empty() && ext.size() <= 5 && std::all_of(ext.begin(), ext.end(), is_ascii_alnum)) return ext;
    }
    const std::string mime = mimetype.value_or("");
    auto has = [&](const char* s) { return mime.find(s) != std::string::npos; };
    // The order decides when a type names both container and codec: "audio/ogg; codecs=opus" gives
    // "ogg" and "audio/webm; codecs=opus" gives "webm", because "opus" is tested last. An absent
    // or unknown type ends as "mp3".
    if (has("ogg")) return "ogg";
    if (has("mpeg") || has("mp3")) return "mp3";
    if (has("mp4") || has("m4a") || has("aac")) return "m4a";
    if (has("wav")) return "wav";
    if (has("flac")) return "flac";
    if (has("webm")) return "webm";
    if (has("opus")) return "opus";
    return "mp3";
}

AudioPlayback::AudioPlayback(std::filesystem::path folder, ClipPlayerFactory factory)
    : folder_(std::move(folder)), factory_(std::move(factory)) {
    poll_.setInterval(100);
    connect(&poll_, &QTimer::timeout, this, [this] {
        if (!clip_ || !poll_clip(*clip_)) poll_.stop();
    });
}

AudioPlayback::~AudioPlayback() {
    // The task goes first because its body uses this object. The player goes before the file it
    // plays.
    task_.cancel();
    player_.reset();
    remove_file();
}

AudioPlayback* AudioPlayback::instance() { return global(); }

AudioPlayback* AudioPlayback::ensure(std::filesystem::path folder, ClipPlayerFactory factory) {
    // Later calls get the existing object, and their folder and factory are ignored.
    if (!global()) {
        global() = new AudioPlayback(std::move(folder), std::move(factory));
        // Clip files do not outlive the program.
        if (auto* app = QCoreApplication::instance()) {
            // The playback object is the context of the connection, so deleting it in
            // reset_for_tests() also drops the handler, which would otherwise call through a null
            // pointer.
            QObject::connect(app, &QCoreApplication::aboutToQuit, global(), [] { global()->clear_current(); });
        }
    }
    return global();
}

void AudioPlayback::reset_for_tests() {
    delete global();
    global() = nullptr;
}

void AudioPlayback::remove_file() {
    if (!file_) return;
    std::error_code ec;
    // The error_code form does not throw, which the destructor relies on. A failed removal is
    // ignored and the path is forgotten either way.
    std::filesystem::remove(*file_, ec);
    file_.reset();
}

void AudioPlayback::clear_current() {
    task_.cancel();
    reset_current();
}

void AudioPlayback::reset_current() {
    poll_.stop();
    player_.reset();
    remove_file();
    clip_.reset();
    playing_ = false;
    loading_ = false;
    position_ = 0;
    duration_ = 0;
}

void AudioPlayback::on_audio_play_click(const AudioClip& audio) {
    const auto cache = kivo::media::MediaCache::current();
    if (!cache) return;  // no session
    const std::string key = audio.media.source.uri;
    // A second click on the current clip toggles pause. While the download runs there is no player
    // yet, and the click does nothing.
    if (clip_ == key) {
        if (player_) {
            if (playing_) {
                player_->pause();
            } else {
                // An ended flag left standing would make the next poll pause and rewind the clip
                // at once.
                player_->clear_ended();
                player_->play();
            }
            playing_ = !playing_;
            emit changed();
        }
        return;
    }
    // Cancels the earlier download and removes its file before the new key is set.
    clear_current();
    clip_ = key;
    duration_ = audio.duration.value_or(0);
    loading_ = true;
    // A new click gives a clip that failed before another try.
    unplayable_.erase(key);
    const std::filesystem::path path = folder_ /
                                       (clip_file_stem(key) + "." + clip_extension(audio.name, audio.mimetype));
    kivo::media::MediaLoader loader = cache->loader();
    Runtime runtime = cache->runtime();
    kivo::media::MediaRequest request{audio.media.source, std::nullopt, true};
    const std::filesystem::path folder = folder_;
    // Told before the download starts: it can end before start() returns (an answer already in
    // when the task first awaits it, or a stopped run time), and a listener that never saw this
    // clip begin would miss its end.
    emit changed();
    task_.start([this, key, path, folder, loader, runtime, request]() -> kivo::ViewCoroutine {
        Result<std::filesystem::path> file = std::unexpected(Error("cancelled"));
        try {
            auto load = [loader, request]() { return loader(request); };
            auto fetched = runtime.spawn(std::move(load));
            Result<std::string> bytes = co_await std::move(fetched);
            if (!bytes) {
                file = std::unexpected(bytes.error());
            } else {
                auto write = [data = std::move(*bytes), path, folder]() -> Result<std::filesystem::path> {
                    if (auto made = kivo::create_dirs(folder); !made) return std::unexpected(made.error());
                    if (auto written = kivo::write_file_atomic(path, data); !written)
                        return std::unexpected(written.error());
                    return path;
                };
                auto written = runtime.spawn_blocking(std::move(write));
                file = co_await std::move(written);
            }
        } catch (const std::exception& e) {
            // Not catch (...): a dropped view task unwinds with an exception of its own.
            file = std::unexpected(Error(std::string("download ended abnormally: ") + e.what()));
        }
        // The clip may have changed during the awaits. file_ was not set for this download, so
        // remove_file() would not find it and it has to be deleted here.
        if (clip_ != key) {
            if (file) {
                std::error_code ec;
                std::filesystem::remove(*file, ec);
            }
            co_return;
        }
        if (!file) {
            install_player(key, nullptr);
            co_return;
        }
        // Recorded before the factory runs, so that a failure below removes the file through
        // reset_current().
        file_ = *file;
        auto player = factory_(*file);
        if (!player) {
            kivo::log::get("kivo::media::audio")->warn("аудио: {}", player.error().display());
            install_player(key, nullptr);
            co_return;
        }
        if (install_player(key, std::move(*player))) poll_.start();
    });
}

// A null player is the common failure path. True tells the caller to start polling; loading_ stays
// set until a poll sees the file opened.
bool AudioPlayback::install_player(const std::string& key, std::unique_ptr<ClipPlayer> player) {
    if (!player) {
        stop_clip(key);
        return false;
    }
    player_ = std::move(player);
    emit changed();
    return true;
}

bool AudioPlayback::poll_clip(const std::string& key) {
    if (clip_ != key || !player_) return false;
    const PlayerStatus s = player_->status();
    if (s.failed) {
        stop_clip(key);
        return false;
    }
    // Playback starts here and not on installation, since the player opens its file in the
    // background. Clearing loading_ makes this happen once per clip.
    if (loading_ && s.opened) {
        playing_ = true;
        loading_ = false;
        player_->clear_ended();
        player_->play();
    }
    // Until the player knows the length, the one given in the message stays.
    if (s.duration_known) duration_ = s.duration;
    // The player is kept, paused at the start, so that the next click replays without a download.
    // Clearing the flag stops the next poll from handling the same end again.
    if (s.ended) {
        player_->pause();
        player_->seek(0);
        player_->clear_ended();
        position_ = 0;
        playing_ = false;
    } else if (!loading_) {
        position_ = s.position;
    }
    emit changed();
    return true;
}

void AudioPlayback::stop_clip(const std::string& key) {
    if (clip_ != key) return;
    // key may refer to the string inside clip_, as it does when the timer polls, so it must not be
    // used after reset_current() has cleared clip_.
    unplayable_.insert(key);
    reset_current();
    emit changed();
    // The running task may be this call's caller: it is dropped at its next suspension, or ends.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // A click may have begun another clip before this queued call runs; its task must then
            // be left alone.
            if (!clip_) task_.cancel();
        },
        Qt::QueuedConnection);
}

void AudioPlayback::seek_clip(const std::string& key, double fraction) {
    if (clip_ != key || duration_ <= 0) return;
    // NaN is the one value unequal to itself, and min and max would not reliably remove it.
    if (!(fraction == fraction)) fraction = 0;
    // With a duration of 80, a fraction of 0.25 gives 20 and 1.7 is held to 80. Without a player
    // only the shown position moves.
    position_ = std::min(std::max(fraction, 0.0), 1.0) * duration_;
    if (player_) player_->seek(position_);
    emit changed();
}

}  // namespace kivo::media::audio
