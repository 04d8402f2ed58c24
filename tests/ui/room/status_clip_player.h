#pragma once
// The system's audio player stand-in for view tests: it reports the status the test sets, and a
// seek moves that status's position.
#include <filesystem>
#include <memory>
#include <string>

#include "core/runtime.h"
#include "media/audio_playback.h"
#include "media/clip_player.h"
#include "media/media_cache.h"
#include "support/temp_dir.h"

namespace timeline_fixtures {

struct StatusClipPlayer : kivo::media::audio::ClipPlayer {
    kivo::media::audio::PlayerStatus* shared;
    explicit StatusClipPlayer(kivo::media::audio::PlayerStatus* s) : shared(s) {}
    void play() override {}
    void pause() override {}
    void clear_ended() override {}
    kivo::media::audio::PlayerStatus status() const override { return *shared; }
    void seek(double seconds) override { shared->position = seconds; }
};

// A player over a media cache that answers every clip with a few bytes, for tests without a
// server: `status` is what the stand-in player reports. The cache goes with it. Over a stopped run
// time every download fails before it could wait.
struct StandInPlayback {
    kivo::RuntimeOwner owner;
    TempDir dir;
    kivo::media::audio::PlayerStatus status;
    std::unique_ptr<kivo::media::audio::AudioPlayback> playback;

    explicit StandInPlayback(bool runtime_stopped = false) {
        kivo::media::MediaCache::install(std::make_shared<kivo::media::MediaCache>(
            [](kivo::media::MediaRequest) -> QCoro::Task<kivo::Result<std::string>> { co_return std::string("OggS"); },
            runtime_stopped ? kivo::Runtime{} : owner.handle()));
        playback = std::make_unique<kivo::media::audio::AudioPlayback>(
            dir.path() / "audio", [this](const std::filesystem::path&) {
                return kivo::Result<std::unique_ptr<kivo::media::audio::ClipPlayer>>(
                    std::make_unique<StatusClipPlayer>(&status));
            });
    }
    ~StandInPlayback() {
        playback.reset();
        kivo::media::MediaCache::install(nullptr);
    }
    StandInPlayback(const StandInPlayback&) = delete;
    StandInPlayback& operator=(const StandInPlayback&) = delete;
};

}  // namespace timeline_fixtures
