/*
 * Drives the audio playback through a click, a download from an in-memory media cache, a clip file
 * on disk and a player. A scripted player stands in for the system one in the state test, which
 * changes a shared status and waits for the playback to notice. The fixture installs the cache
 * before each test and takes it away afterwards, since the playback finds it through a global.
 * Separate tables check file names and file URIs, and one test uses the real player where the
 * machine has audio output.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtEndian>

#include <sys/stat.h>

#include "core/runtime.h"
#include "media/audio_playback.h"
#include "support/qt_wait.h"
#include "support/temp_dir.h"

using namespace kivo::media::audio;
using kivo::media::MediaCache;
using kivo::media::MediaRequest;

namespace {

// One second of a 440 Hz tone, 8 kHz mono 16-bit PCM.
std::string wav() {
    const int rate = 8000;
    std::string data;
    for (int i = 0; i < rate; ++i) {
        // The sign flips every 9 samples, so a full period is 18 samples and the square wave has
        // 8000 / 18, about 444 Hz. The first samples are -8000.
        const auto s = static_cast<qint16>(8000 * ((i / 9) % 2 ? 1 : -1));
        // Low byte first, as WAV wants it: -8000 is 0xE0C0 and is stored as C0 E0.
        data.push_back(static_cast<char>(s & 0xFF));
        data.push_back(static_cast<char>((s >> 8) & 0xFF));
    }
    auto u32 = [](quint32 v) {
        std::string b(4, '\0');
        qToLittleEndian(v, b.data());
        return b;
    };
    auto u16 = [](quint16 v) {
        std::string b(2, '\0');
        qToLittleEndian(v, b.data());
        return b;
    };
    // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the format chunk and 8 of the
    // data header make 36, plus 16000 bytes of samples. The format fields are PCM, one channel,
    // 8000 samples and 16000 bytes a second, 2 bytes a frame, 16 bits.
    return "RIFF" + u32(36 + static_cast<quint32>(data.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) +
           u32(rate * 2) + u16(2) + u16(16) + "data" + u32(static_cast<quint32>(data.size())) + data;
}

// Reads its state from a struct owned by the test, so a test changes what status() reports by
// writing to that struct. It has no way to notify anyone: the playback has to ask. An end stays
// reported until clear_ended() is called.
struct FakePlayer : ClipPlayer {
    PlayerStatus* shared;
    int* plays;
    explicit FakePlayer(PlayerStatus* s, int* p) : shared(s), plays(p) {}
    void play() override { ++*plays; }
    void pause() override {}
    void clear_ended() override { shared->ended = false; }
    PlayerStatus status() const override { return *shared; }
    void seek(double seconds) override { shared->position = seconds; }
};

class Audio : public ::testing::Test {
protected:
    void SetUp() override {
        MediaCache::install(std::make_shared<MediaCache>(
            [this](MediaRequest r) -> QCoro::Task<kivo::Result<std::string>> {
                // Any URI containing "missing" fails to download; other URIs get the same
                // one-second WAV.
                if (r.source.uri.find("missing") != std::string::npos) {
                    co_return std::unexpected(kivo::Error("not found"));
                }
                ++downloads_;
                co_return wav();
            },
            owner_.handle()));
        folder_ = dir_.path() / "audio";
    }
    void TearDown() override {
        // The playback goes first, while the cache it loads from is still installed.
        AudioPlayback::reset_for_tests();
        MediaCache::install(nullptr);
    }
    AudioClip clip(const std::string& uri, const std::string& name = "voice.wav") {
        // The stated length is 2 seconds although the WAV lasts one, so tests can tell the clip's
        // own claim from the length a player reports.
        return AudioClip{2.0, {std::nullopt, {uri, std::nullopt}}, std::string("audio/wav"), name};
    }

    kivo::RuntimeOwner owner_;
    TempDir dir_;
    std::filesystem::path folder_;
    int downloads_ = 0;
};

}  // namespace

TEST(AudioNames, StemsExtensionsAndUris) {
    // The stem begins with the URI read backwards and without the underscore: "AbC_12" gives
    // "21CbA". The end of a media URI is the part that differs between files of one server.
    EXPECT_EQ(clip_file_stem("mxc://server/AbC_12").substr(0, 5), "21CbA");
    EXPECT_LE(clip_file_stem(std::string(100, 'x')).size(), 40u);
    struct Case {
        const char* name;
        std::optional<std::string> mime;
        const char* ext;
    } cases[] = {{"voice.ogg", std::nullopt, "ogg"},
                 {"recording.webm", std::nullopt, "webm"},
                 {"clip.mpeg4", std::nullopt, "mpeg4"},
                 {"noext", std::string("audio/x-m4a"), "m4a"},
                 {"noext", std::nullopt, "mp3"},
                 {"a.verylong", std::string("audio/ogg; codecs=opus"), "ogg"},
                 {"evil.a/../b", std::string("audio/wav"), "wav"},
                 {"x.m p3", std::string("audio/flac"), "flac"}};
    // The name's own extension wins if it is short and plain, as "mpeg4" is. An overlong one, or
    // one with a slash or a space, gives way to the MIME type, whose parameters are dropped. With
    // neither, the result is mp3.
    for (const auto& c : cases) EXPECT_EQ(clip_extension(c.name, c.mime), c.ext) << c.name;
    EXPECT_EQ(file_uri_path("C:\\Temp\\kivo-audio\\x 1.ogg"), "file:///C:/Temp/kivo-audio/x%201.ogg");
    // An unescaped # would start a fragment and a bare % would start an escape, so both are
    // encoded. The UTF-8 bytes stay as they are.
    EXPECT_EQ(file_uri_path("C:\\a#b\\100%\\\xD1\x8F.ogg"), "file:///C:/a%23b/100%25/\xD1\x8F.ogg");
}

TEST_F(Audio, StateMachineWithAPlayerThatOpensEndsAndFails) {
    PlayerStatus status;
    int plays = 0;
    auto* playback = AudioPlayback::ensure(
        folder_, [&](const std::filesystem::path&) -> kivo::Result<std::unique_ptr<ClipPlayer>> {
            return std::unique_ptr<ClipPlayer>(new FakePlayer(&status, &plays));
        });
    const AudioClip a = clip("mxc://s/a");
    playback->on_audio_play_click(a);
    EXPECT_TRUE(playback->loading());
    // No player exists yet, so the length is the one stated in the clip.
    EXPECT_EQ(playback->duration(), 2.0);
    playback->on_audio_play_click(a);  // still downloading: nothing
    ASSERT_TRUE(kivo::test::wait_until([&] { return playback->has_player(); }));
    // The clip file is private.
    struct stat st {};
    ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // From here the fake reports an open clip of 1 second; the playback picks this up while
    // wait_until runs the event loop.
    status.opened = true;
    status.duration_known = true;
    status.duration = 1.0;
    ASSERT_TRUE(kivo::test::wait_until([&] { return playback->playing(); }));
    EXPECT_FALSE(playback->loading());
    // 1.7 lies past the reported end, so the position is held at 1.0.
    playback->seek_clip("mxc://s/a", 1.7);
    EXPECT_EQ(playback->position(), 1.0);
    status.ended = true;
    ASSERT_TRUE(kivo::test::wait_until([&] { return !playback->playing(); }));
    EXPECT_EQ(playback->position(), 0.0);
    playback->on_audio_play_click(a);  // plays again from the start
    EXPECT_TRUE(playback->playing());

    // Another clip stops this one at once, and its file goes.
    std::size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(folder_)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
    playback->on_audio_play_click(clip("mxc://s/missing"));
    // Checked without waiting: the old clip and its player must be gone before the new download
    // has had time to fail.
    EXPECT_NE(playback->clip(), "mxc://s/a");
    EXPECT_FALSE(playback->has_player());
    ASSERT_TRUE(kivo::test::wait_until([&] { return !playback->clip(); }));
    EXPECT_TRUE(playback->is_unplayable("mxc://s/missing"));
    files = 0;
    for (auto& e : std::filesystem::directory_iterator(folder_)) files += e.is_regular_file();
    EXPECT_EQ(files, 0u);

    // A player that reports a failure makes the clip unplayable; pressing again tries again.
    playback->on_audio_play_click(a);
    ASSERT_TRUE(kivo::test::wait_until([&] { return playback->has_player(); }));
    status.failed = true;
    ASSERT_TRUE(kivo::test::wait_until([&] { return playback->is_unplayable("mxc://s/a"); }));
    // The next player reads the same status, so a failure left set would condemn it at once.
    status.failed = false;
    playback->on_audio_play_click(a);
    EXPECT_FALSE(playback->is_unplayable("mxc://s/a"));
}

TEST_F(Audio, NoSessionDoesNothing) {
    // Undoes what SetUp installed; with no cache to load from, a click must not even claim the
    // clip.
    MediaCache::install(nullptr);
    auto* playback = AudioPlayback::ensure(folder_);
    playback->on_audio_play_click(clip("mxc://s/a"));
    EXPECT_FALSE(playback->clip().has_value());
}

TEST_F(Audio, TheSystemPlayerPlaysAGeneratedWav) {
    auto* playback = AudioPlayback::ensure(folder_);
    const AudioClip a = clip("mxc://s/tone");
    playback->on_audio_play_click(a);
    // Either outcome ends the wait, so a machine without sound skips the test instead of running
    // into the time limit.
    ASSERT_TRUE(kivo::test::wait_until([&] { return playback->playing() || playback->is_unplayable("mxc://s/tone"); }));
    if (playback->is_unplayable("mxc://s/tone")) GTEST_SKIP() << "no audio output on this machine";
    EXPECT_FALSE(playback->loading());
    ASSERT_TRUE(kivo::test::wait_until([&] { return playback->duration() > 0.9; }));
    // The clip claims 2 seconds, so a value near 1 must have come from the player that opened the
    // WAV.
    EXPECT_LT(playback->duration(), 1.1);
}

int main(int argc, char** argv) {
    // The waits in these tests turn the Qt event loop, which needs an application object that
    // outlives the whole run.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
