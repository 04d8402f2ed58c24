#pragma once
// Plays the audio and voice messages of the timeline, one clip at a time. The clip is downloaded into
// a private folder, opened in the system player and polled ten times a second; the audio bubbles draw
// from this object's state.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QObject>
#include <QTimer>

#include "core/view_task.h"
#include "media/clip_player.h"
#include "media/media_cache.h"

namespace kivo::media::audio {

struct AudioClip {
    std::optional<double> duration;  // seconds
    kivo::media::MediaRef media;
    std::optional<std::string> mimetype;
    std::string name;
};

// The file name of a clip: up to 40 ASCII letters and digits of the key from its end backwards, then
// the extension of the name when it is 1 to 5 letters or digits, else one from the MIME type.
std::string clip_file_stem(const std::string& key);
std::string clip_extension(const std::string& name, const std::optional<std::string>& mimetype);

class AudioPlayback : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString clip READ clip_text NOTIFY changed)
    Q_PROPERTY(bool playing READ playing NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(double position READ position NOTIFY changed)
    Q_PROPERTY(double duration READ duration NOTIFY changed)
public:
    // `folder` is private to the user (made 0700); clip files in it are 0600 and are deleted when their
    // clip is replaced and when the player goes away.
    AudioPlayback(std::filesystem::path folder, ClipPlayerFactory factory = open_clip_player);
    ~AudioPlayback() override;

    static AudioPlayback* instance();
    // Creates the global on first use.
    static AudioPlayback* ensure(std::filesystem::path folder, ClipPlayerFactory factory = open_clip_player);
    static void reset_for_tests();

    void on_audio_play_click(const AudioClip& audio);
    void seek_clip(const std::string& key, double fraction);
    bool install_player(const std::string& key, std::unique_ptr<ClipPlayer> player);
    bool poll_clip(const std::string& key);
    void stop_clip(const std::string& key);

    const std::optional<std::string>& clip() const { return clip_; }
    QString clip_text() const { return clip_ ? QString::fromStdString(*clip_) : QString(); }
    bool playing() const { return playing_; }
    bool loading() const { return loading_; }
    double position() const { return position_; }
    double duration() const { return duration_; }
    bool has_player() const { return player_ != nullptr; }
    Q_INVOKABLE bool is_unplayable(const QString& key) const { return unplayable_.contains(key.toStdString()); }

signals:
    void changed();

private:
    void clear_current();
    // Everything of the current clip but its task (which may be the caller).
    void reset_current();
    void remove_file();

    std::filesystem::path folder_;
    ClipPlayerFactory factory_;
    std::optional<std::string> clip_;
    kivo::ViewTask task_;
    std::set<std::string> unplayable_;
    double position_ = 0;
    double duration_ = 0;
    std::unique_ptr<ClipPlayer> player_;
    std::optional<std::filesystem::path> file_;
    bool playing_ = false;
    bool loading_ = false;
    QTimer poll_;
};

}  // namespace kivo::media::audio
