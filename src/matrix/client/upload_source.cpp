/*
 * Encrypts an attachment into a private temporary file while holding at most one chunk of it in
 * memory. The input is opened and checked first, then a read, encrypt and write loop runs until
 * read returns 0, and only after that is the output closed and the encryptor asked for its final
 * description. Early returns unwind through destructors that close the input, wipe the plaintext
 * buffer and delete the temporary file with its folder. On success the temporary file moves into
 * the returned UploadSource, so the ciphertext lives as long as that is held.
 */
#include "matrix/client/upload_source.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "matrix/core/error.h"
#include "matrix/crypto/attachments.h"

namespace mx {

namespace {

constexpr std::size_t kChunk = 1u << 20;

kivo::Error io_error(const char* what) { return make_error(ErrorKind::InvalidState, std::string(what)); }

// write may take fewer bytes than offered, so pointer and count advance by what went out: of 1000
// bytes with 600 taken, the next pass offers the last 400. A return of 0 counts as failure, so the
// loop cannot spin without progress.
bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

kivo::Result<std::unique_ptr<PrivateTempFile>> PrivateTempFile::create(const std::filesystem::path& parent) {
    // mkdtemp makes the folder 0700 under a name nobody can guess or take first.
    std::string pattern = (parent / "mx-upload-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) return std::unexpected(io_error("temporary folder cannot be made"));
    std::filesystem::path dir(buf.data());
    std::filesystem::path file = dir / "upload";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The umask can narrow the mode given to open; fchmod sets exactly 0600.
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return std::unexpected(io_error("temporary file cannot be made"));
    }
    return std::unique_ptr<PrivateTempFile>(new PrivateTempFile(std::move(dir), std::move(file), fd));
}

kivo::Result<void> PrivateTempFile::close_for_writing() {
    if (fd_ < 0) return {};
    const int fd = fd_;
    // Cleared before close, so the destructor does not close the same number again even when close
    // reports an error.
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(io_error("temporary file cannot be written"));
    return {};
}

PrivateTempFile::~PrivateTempFile() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    // The file goes first, because remove deletes a folder only when it is empty.
    std::filesystem::remove(file_, ec);
    std::filesystem::remove(dir_, ec);
}

kivo::Result<UploadSource> encrypt_to_temp_file(const std::filesystem::path& plain,
                                                const std::filesystem::path& temp_parent,
                                                const std::atomic<bool>& cancelled) {
    // A regular file only: a FIFO or a device could keep this pool thread forever.
    Fd in{::open(plain.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail(ErrorKind::InvalidState, "attachment file cannot be read");
    auto temp = PrivateTempFile::create(temp_parent);
    if (!temp) return std::unexpected(temp.error());
    auto encryptor = crypto::AttachmentEncryptor::create();
    if (!encryptor) return std::unexpected(encryptor.error());
    std::vector<std::uint8_t> clear(kChunk);
    std::vector<std::uint8_t> sealed(kChunk);
    struct Wipe {
        std::vector<std::uint8_t>& bytes;
        ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } wipe{clear};
    for (;;) {
        if (cancelled.load()) return fail(ErrorKind::Cancelled, "upload cancelled");
        ssize_t n = ::read(in.fd, clear.data(), clear.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(ErrorKind::InvalidState, "attachment file cannot be read");
        if (n == 0) break;
        auto len = static_cast<std::size_t>(n);
        // CTR keeps the length, so len bytes in give len bytes out and a second buffer of the same
        // size is enough.
        auto done = encryptor->update({clear.data(), len}, sealed.data());
        if (!done) return std::unexpected(done.error());
        if (!write_all((*temp)->fd(), sealed.data(), len))
            return std::unexpected(io_error("temporary file cannot be written"));
    }
    // Closing can report a write error that came late, so success is claimed only after it.
    if (auto closed = (*temp)->close_for_writing(); !closed) return std::unexpected(closed.error());
    auto file = encryptor->finish();
    if (!file) return std::unexpected(file.error());
    UploadSource out;
    out.path = (*temp)->path();
    out.file = std::move(*file);
    out.temp = std::move(*temp);
    return out;
}

}  // namespace mx
