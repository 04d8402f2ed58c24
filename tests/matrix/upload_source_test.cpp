// Files of encrypted rooms are encrypted in chunks into a private temporary file that goes away
// with its owner, and streamed uploads send a file from disk, also again on a retry.
#include <httplib.h>
#include <sys/stat.h>

#include <QFile>

#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "matrix/client/upload_source.h"
#include "matrix/crypto/attachments.h"
#include "matrix/http/http_client.h"
#include "support/temp_dir.h"

namespace {

using json = nlohmann::ordered_json;

// The multiplication alone repeats every 256 bytes, and the shifted term changes the result every
// 512 bytes, so neighbouring blocks differ. Byte 0 is 0 and byte 512 is 1, which shows up a block
// that is sent or encrypted in the wrong place beside its neighbour.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31) ^ (i >> 9));
    return s;
}

// The stream is flushed and closed when it goes out of scope, so the bytes are in the file once
// this returns.
void write(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Not recursive: a leftover folder counts as one entry, whatever it holds.
std::size_t entries(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// lstat looks at the entry itself and not at a link's target. A failed call leaves the zeroed
// struct, so the result is 0 and matches neither mode the test expects.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(UploadSource, EncryptedInChunksIntoAPrivateFileThatGoesWithItsOwner) {
    TempDir dir;
    auto plain = dir.path() / "film.bin";
    const std::string bytes = pattern((3u << 20) + 12345);  // several chunks and a partial one
    write(plain, bytes);
    auto temp = dir.path() / "tmp";
    std::filesystem::create_directory(temp);
    std::atomic<bool> cancelled{false};
    {
        // The result lives in this inner block, so its destructor has run before the folder is
        // counted below.
        auto source = mx::encrypt_to_temp_file(plain, temp, cancelled);
        ASSERT_TRUE(source) << source.error().display();
        ASSERT_TRUE(source->file && source->temp);
        // The file sits two levels down, in a folder of its own inside temp. That folder must be
        // 0700 and the file 0600.
        EXPECT_EQ(source->path.parent_path().parent_path(), temp);
        EXPECT_EQ(mode_of(source->path.parent_path()), 0700u);
        EXPECT_EQ(mode_of(source->path), 0600u);
        const std::string cipher = read(source->path);
        // Encryption adds no header or padding: 3,158,073 bytes in, the same number out.
        ASSERT_EQ(cipher.size(), bytes.size());
        EXPECT_NE(cipher, bytes);
        std::span<const std::uint8_t> ct(reinterpret_cast<const std::uint8_t*>(cipher.data()), cipher.size());
        // Decrypts what is really on disk with the description returned beside it, so a key or
        // hash that does not belong to this file would fail here.
        auto back = mx::crypto::decrypt_attachment(*source->file, ct);
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(back->data()), back->size()), bytes);
    }
    EXPECT_EQ(entries(temp), 0u);  // folder and file removed

    // Failures leave nothing behind either.
    struct Case {
        const char* what;
        std::filesystem::path input;
        bool cancel;
        mx::ErrorKind kind;
    };
    const auto fifo = dir.path() / "fifo";
    // Opening a FIFO for reading normally blocks until somebody opens it for writing. Nobody does
    // here, so the call has to refuse it instead of waiting.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Case cases[] = {
        {"missing file", dir.path() / "gone.bin", false, mx::ErrorKind::InvalidState},
        {"a FIFO nobody writes", fifo, false, mx::ErrorKind::InvalidState},
        {"a folder", dir.path(), false, mx::ErrorKind::InvalidState},
        {"cancelled", plain, true, mx::ErrorKind::Cancelled},
    };
    for (const auto& c : cases) {
        // Set anew for each row, because the flag is shared by the whole loop.
        cancelled = c.cancel;
        auto failed = mx::encrypt_to_temp_file(c.input, temp, cancelled);
        ASSERT_FALSE(failed) << c.what;
        EXPECT_EQ(mx::kind_of(failed.error()), c.kind) << c.what;
        EXPECT_EQ(entries(temp), 0u) << c.what;
    }
    // The last row left the flag set. Without this reset the missing folder could fail as a
    // cancellation and prove nothing.
    cancelled = false;
    EXPECT_FALSE(mx::encrypt_to_temp_file(plain, dir.path() / "no-such-folder", cancelled));
}

// The job returns the id of the thread that ran it, while waitFor keeps the caller's event loop
// turning until the task is done. The two ids can then be compared.
TEST(UploadSource, PoolWorkResumesOnTheCallingThread) {
    const auto caller = std::this_thread::get_id();
    std::function<std::thread::id()> job = [] { return std::this_thread::get_id(); };
    auto worker = QCoro::waitFor(mx::run_on_pool(std::move(job)));
    ASSERT_TRUE(worker);
    EXPECT_NE(*worker, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);
}

// A file body goes out from disk with its length; a rate-limited first attempt sends it whole again.
TEST(UploadSource, StreamedBodyIsSentWholeOnEveryAttempt) {
    httplib::Server server;
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::vector<std::string> lengths;
    // Runs on the server's threads, hence the lock. Body and length are recorded before the answer
    // is chosen, so a size of 1 means the first attempt, which gets a 429 with a wait of 10 ms.
    server.Post("/_matrix/media/v3/upload", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        bodies.push_back(req.body);
        lengths.push_back(req.get_header_value("Content-Length"));
        if (bodies.size() == 1) {
            res.status = 429;
            res.set_content(R"({"errcode":"M_LIMIT_EXCEEDED","error":"slow","retry_after_ms":10})", "application/json");
            return;
        }
        res.set_content(R"({"content_uri":"mxc://localhost/abc"})", "application/json");
    });
    // Binding comes first so that the port is known and the socket exists before the listening
    // thread starts.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();

    TempDir dir;
    auto path = dir.path() / "big.bin";
    const std::string bytes = pattern((2u << 20) + 7);
    write(path, bytes);
    {
        mx::http::HttpClient http(QUrl(QString("http://127.0.0.1:%1").arg(port)), {});
        http.set_access_token(mx::SecretString("token"));
        auto file = std::make_shared<QFile>(QString::fromStdString(path.string()));
        ASSERT_TRUE(file->open(QIODevice::ReadOnly));
        auto request = mx::http::Request::make(mx::http::Method::Post, mx::http::Endpoint::media_v3({"upload"}),
                                               std::nullopt);
        // The first attempt reads this device to its end. The second can match only if the body is
        // read from the start again.
        request.body_device = file;
        request.raw_content_type = "application/octet-stream";
        auto reply = QCoro::waitFor(http.send_json(std::move(request)));
        ASSERT_TRUE(reply) << reply.error().display();
        EXPECT_EQ((*reply)["content_uri"], "mxc://localhost/abc");
    }
    // After the join no handler can run, so the vectors are read below without the lock.
    server.stop();
    thread.join();
    ASSERT_EQ(bodies.size(), 2u);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        // Compared inside EXPECT_TRUE so that a mismatch prints the size, not two strings of 2
        // MiB.
        EXPECT_TRUE(bodies[i] == bytes) << "attempt " << i << ": " << bodies[i].size() << " bytes";
        EXPECT_EQ(lengths[i], std::to_string(bytes.size()));
    }
}

}  // namespace
