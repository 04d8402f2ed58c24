/*
 * Plays a local file through QMediaPlayer behind the ClipPlayer interface. Qt's signals only set
 * atomic flags; status() returns them together with the times in seconds, and the owner polls it
 * and decides when to play, pause or rewind.
 */
#include <algorithm>

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

#include "media/clip_player.h"

#include "core/utf8.h"

namespace kivo::media::audio {
namespace {

class QtClipPlayer final : public ClipPlayer {
public:
    explicit QtClipPlayer(const std::filesystem::path& path) {
        player_.setAudioOutput(&output_);
        QObject::connect(&player_, &QMediaPlayer::mediaStatusChanged, [this](QMediaPlayer::MediaStatus s) {
            if (s == QMediaPlayer::LoadedMedia || s == QMediaPlayer::BufferedMedia) opened_ = true;
            if (s == QMediaPlayer::EndOfMedia) ended_ = true;
            if (s == QMediaPlayer::InvalidMedia) failed_ = true;
        });
        QObject::connect(&player_, &QMediaPlayer::errorOccurred, [this](QMediaPlayer::Error e, const QString&) {
            if (e != QMediaPlayer::NoError) failed_ = true;
        });
        // Comes last, so that both handlers are connected before loading can report a status or an
        // error.
        player_.setSource(QUrl::fromLocalFile(QString::fromStdString(path.string())));
    }
    ~QtClipPlayer() override {
        // Stopping and then clearing the source makes the player let go of the file, which the
        // owner deletes next.
        player_.stop();
        player_.setSource(QUrl());
    }

    void play() override { player_.play(); }
    void pause() override { player_.pause(); }
    // Only the ended flag can be lowered; opened and failed stay set for the life of the player.
    void clear_ended() override { ended_ = false; }
    PlayerStatus status() const override {
        PlayerStatus s;
        s.duration = static_cast<double>(player_.duration()) / 1000.0;
        // Qt gives a duration of 0 while it is unknown. 2500 ms becomes 2.5 s.
        s.duration_known = s.duration > 0;
        s.position = static_cast<double>(player_.position()) / 1000.0;
        s.ended = ended_;
        s.failed = failed_;
        s.opened = opened_;
        return s;
    }
    void seek(double seconds) override {
        if (!(seconds == seconds)) seconds = 0;
        // The cast to an integer is undefined for NaN or a value out of range. NaN was replaced
        // above and the clamp handles the rest: 1.5 s gives 1500 and -3 s gives 0.
        const double ms = std::clamp(seconds * 1000.0, 0.0, 9.0e15);
        player_.setPosition(static_cast<qint64>(ms));
    }

private:
    QMediaPlayer player_;
    QAudioOutput output_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> opened_{false};
};

}  // namespace

// Returns before the file has been opened. A file that cannot be played shows up later as failed
// in status(), not as an error here.
Result<std::unique_ptr<ClipPlayer>> open_clip_player(const std::filesystem::path& path) {
    return std::make_unique<QtClipPlayer>(path);
}

std::string file_uri_path(const std::string& path) {
    std::string out = "file:///";
    // One pass over the input, so the "%" of an inserted escape is not escaped again: "a b#1%"
    // becomes "a%20b%231%25".
    for (char c : kivo::utf8::to_valid(path)) {
        if (c == '\\') out += '/';
        else if (c == ' ') out += "%20";
        else if (c == '#') out += "%23";
        else if (c == '%') out += "%25";
        else out += c;
    }
    return out;
}

}  // namespace kivo::media::audio
