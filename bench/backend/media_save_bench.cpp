// Saving an encrypted attachment to a file against tools/homeserver on loopback: throughput and how
// much the process's peak memory grows during the save (it should not grow with the file). Run as
//   build/bench/backend/media_save_bench
// Setup (making, encrypting and uploading the file) is not measured; the peak is reset before each save.
#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "backend/media_download.h"
#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/crypto/attachments.h"
#include "session/login.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Measures how long it takes to save an encrypted attachment to disk, and how far the process's
// peak memory rises meanwhile. The first use of setup() starts the test server, registers and
// signs in one user, and keeps the session in a static object; encrypted_file() then encrypts and
// uploads one file per size and remembers its description. Each benchmark round resets the
// kernel's peak counter, runs the save on the session's client, and reports the wall time it took
// itself. main must set the environment before the sign-in and drop the session before it returns.
struct Setup {
    kivo::RuntimeOwner owner;
    TempDir dir;
    std::unique_ptr<kivo::test::TestHomeserver> server;
    std::shared_ptr<kivo::session::ActiveSession> session;
    std::string token;
    std::map<int, json> files;  // size in MB -> the event's "file" object
};

// Stays null until setup() has run, so main can drop the session without starting a server when a
// filter selects no benchmark.
Setup* made = nullptr;

// The lambda behind the second static runs once. If it throws, that static counts as
// uninitialised, so the next call runs the whole lambda again on the same Setup.
Setup& setup() {
    static Setup s;
    static bool ready = [] {
        made = &s;
        // The upload limit has to stay above the largest benchmark size, 200 MiB here.
        s.server = std::make_unique<kivo::test::TestHomeserver>(QStringList{"--max-upload-mib", "256"});
        if (!s.server->start()) throw std::runtime_error(s.server->error());
        s.token = s.server->register_user("alice", "pw").access_token;
        auto handle = s.owner.handle();
        auto data = s.dir.path() / "data";
        auto url = s.server->base_url_string();
        // Captured by copy, so the job holds no reference to locals of this lambda.
        auto job = [=] { return kivo::session::login(handle, data, url, "alice", mx::SecretString("pw"), "", {}); };
        auto task = handle.spawn(std::move(job));
        auto session = QCoro::waitFor(std::move(task));
        if (!session) throw std::runtime_error(session.error().display());
        s.session = *session;
        return true;
    }();
    (void)ready;
    return s;
}

// Makes and uploads the file on the first request for a size and answers later ones from the map.
// The returned reference survives later insertions, because std::map does not move its nodes.
const json& encrypted_file(int megabytes) {
    auto& s = setup();
    if (auto it = s.files.find(megabytes); it != s.files.end()) return it->second;
    std::vector<std::uint8_t> plain(static_cast<std::size_t>(megabytes) << 20);
    // The pattern shifts by one every 4096 bytes, so neighbouring blocks differ: byte 0 is 0,
    // while byte 4096 is 4096 * 131 + 1, which is 1 modulo 256.
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    auto enc = mx::crypto::encrypt_attachment(plain);
    if (!enc) throw std::runtime_error(enc.error().display());
    // Swapping with an empty vector gives the storage back; clear() would keep the capacity. The
    // same is done with the ciphertext once body holds its own copy, so fewer copies are alive
    // during the upload.
    std::vector<std::uint8_t>().swap(plain);
    QByteArray body(reinterpret_cast<const char*>(enc->ciphertext.data()),
                    static_cast<qsizetype>(enc->ciphertext.size()));
    std::vector<std::uint8_t>().swap(enc->ciphertext);
    auto answer = s.server->request_raw("POST", "/_matrix/media/v3/upload", body, "application/octet-stream", s.token,
                                        300000);
    if (answer.status != 200) throw std::runtime_error("upload failed: " + answer.raw.toStdString());
    json file = enc->file;
    file["url"] = answer.body["content_uri"];
    return s.files[megabytes] = file;
}

// kB values of /proc/self/status.
long status_kb(const char* key) {
    // The key includes the colon here. For "VmRSS:   51200 kB" stol skips the blanks, stops at the
    // unit and gives 51200; a missing key gives -1.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    return -1;
}

// Linux sets VmHWM back to the current resident size on this write. Without it the peak would
// still be that of the encryption and upload. The temporary stream closes at the end of the
// statement, which flushes the write.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_SaveEncryptedFile(benchmark::State& state) {
    const int megabytes = static_cast<int>(state.range(0));
    json file = encrypted_file(megabytes);
    auto& s = setup();
    const auto target = s.dir.path() / ("saved-" + std::to_string(megabytes) + ".bin");
    long peak_growth_kb = 0;
    for (auto _ : state) {
        reset_peak();
        const long rss_before = status_kb("VmRSS:");
        auto client = s.session->client;
        auto job = [client, file, target]() -> QCoro::Task<kivo::Result<void>> {
            // A local of the coroutine, so the string lives across the co_await.
            std::string path = target.string();
            co_return co_await kivo::backend::save_media_to_file(client, file, path);
        };
        const auto start = Clock::now();
        auto task = s.owner.handle().spawn(std::move(job));
        auto saved = QCoro::waitFor(std::move(task));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!saved) {
            state.SkipWithError(saved.error().display().c_str());
            return;
        }
        state.SetIterationTime(seconds);
        // Keeps the worst round, not the average.
        peak_growth_kb = std::max(peak_growth_kb, status_kb("VmHWM:") - rss_before);
        if (std::filesystem::file_size(target) != static_cast<std::uintmax_t>(megabytes) << 20)
            state.SkipWithError("saved file has the wrong size");
    }
    std::filesystem::remove(target);
    state.SetBytesProcessed(state.iterations() * (static_cast<std::int64_t>(megabytes) << 20));
    state.counters["peak_growth_MB"] = static_cast<double>(peak_growth_kb) / 1024.0;
}
// Manual time makes the library use the seconds measured around the save, leaving out the memory
// readings and the size check. Three fixed rounds keep it from choosing its own count for such
// large files.
BENCHMARK(BM_SaveEncryptedFile)->Arg(20)->Arg(200)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The saved login is protected with a key file of this run, never the user's keyring. Set
    // before any thread exists.
    TempDir config;
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    setenv("KIVO_KEYRING", "file", 1);                    // NOLINT(concurrency-mt-unsafe)
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The session belongs to the client thread: drop it before the run time goes.
    if (made) made->session.reset();
    return 0;
}
