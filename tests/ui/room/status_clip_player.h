#pragma once
// The system's audio player stand-in for view tests: it reports the status the test sets, and a
// seek moves that status's position.
#include "media/clip_player.h"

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

}  // namespace timeline_fixtures
