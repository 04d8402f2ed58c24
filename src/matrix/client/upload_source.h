#pragma once
// What an attachment upload streams: the file itself, or for an encrypted room its ciphertext in a
// private temporary file. Nothing here holds a whole file in memory.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QThreadPool>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "core/channel.h"
#include "core/error.h"

namespace mx {

// A fresh folder (0700, unpredictable name) holding one file made exclusively with 0600; both are
// removed when this goes.
class PrivateTempFile {
public:
    static kivo::Result<std::unique_ptr<PrivateTempFile>> create(const std::filesystem::path& parent);
    ~PrivateTempFile();
    PrivateTempFile(const PrivateTempFile&) = delete;
    PrivateTempFile& operator=(const PrivateTempFile&) = delete;

    const std::filesystem::path& path() const { return file_; }
    // Open for writing until close_for_writing().
    int fd() const { return fd_; }
    kivo::Result<void> close_for_writing();

private:
    PrivateTempFile(std::filesystem::path dir, std::filesystem::path file, int fd)
        : dir_(std::move(dir)), file_(std::move(file)), fd_(fd) {}
    std::filesystem::path dir_;
    std::filesystem::path file_;
    int fd_ = -1;
};

struct UploadSource {
    std::filesystem::path path;                  // the bytes to stream
    std::optional<nlohmann::ordered_json> file;  // encrypted: the "file" object, without "url"
    std::shared_ptr<PrivateTempFile> temp;       // encrypted: owns the ciphertext
};

// Blocking, for a pool thread: encrypts `plain` chunk by chunk (AES-256-CTR, SHA-256 over the
// ciphertext) into a private temporary file under `temp_parent`. `cancelled` is read between
// chunks; a cancelled or failed run leaves no file behind.
kivo::Result<UploadSource> encrypt_to_temp_file(const std::filesystem::path& plain,
                                                const std::filesystem::path& temp_parent,
                                                const std::atomic<bool>& cancelled);

// Runs `fn` on a pool thread and resumes on the calling thread (which runs an event loop). A
// result nobody awaits any more is destroyed on the pool thread; none when `fn` threw.
template <class T>
QCoro::Task<std::optional<T>> run_on_pool(std::function<T()> fn) {
    auto [tx, rx] = kivo::make_channel<T>();
    auto job = [fn = std::move(fn), tx = std::move(tx)]() {
        try {
            tx.send(fn());
        } catch (const std::exception&) {
            tx.close();
        }
    };
    QThreadPool::globalInstance()->start(std::move(job));
    co_return co_await rx.next();
}

}  // namespace mx
