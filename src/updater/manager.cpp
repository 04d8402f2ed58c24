/*
 * Finds, downloads and installs releases from a feed folder or HTTP(S) address. A check fetches
 * the manifest and its signature into memory, verifies them and yields a release only if it is
 * newer than the running version. A download then takes the installation's lock and streams the
 * package into a nameless file while hashing it. Applying unpacks that same descriptor into a
 * sibling folder, looks for the expected marker and executable, exchanges the folder with the
 * installation and calls the restart hook. The lock travels inside the downloaded package, so it
 * must stay alive until applying has returned.
 */
#include "updater/manager.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <system_error>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <zlib.h>

#include "core/files.h"

namespace kivo::updater {

namespace fs = std::filesystem;

namespace {

// Bounds what is held in memory before any signature has been checked: 65536 bytes pass, one more
// is refused.
constexpr std::uint64_t kManifestLimit = 64 * 1024;
// An Ed25519 signature is exactly 64 bytes, so this serves both as the download limit and as the
// length read_release insists on.
constexpr std::uint64_t kSignatureSize = 64;

// Each byte gives two lower-case digits, high half first: 0x2f becomes "2f". The lower case
// matters because download compares the result with the manifest's text character by character.
std::string hex(const unsigned char* p, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += d[p[i] >> 4];
        out += d[p[i] & 15];
    }
    return out;
}

// The name gets joined to the feed's folder or URL path, so separators of either kind and the dot
// names are refused; otherwise it could lead out of the feed.
bool plain_file_name(std::string_view s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
           s.find('\\') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

// Incremental SHA-256.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    // The context is a raw owning pointer, and a copy would free it twice.
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(const char* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    // Finalizes the context, so this is called once, after the last add().
    std::string hex_digest() {
        unsigned char md[32];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, md, &len);
        return hex(md, len);
    }

private:
    EVP_MD_CTX* ctx_;
};

// ---- feed locations ----

struct HttpFeed {
    std::string origin;  // scheme://host:port
    std::string path;    // ends with '/'
};

bool loopback_host(std::string_view host) { return host == "localhost" || host == "[::1]" || host.starts_with("127."); }

Result<HttpFeed> parse_http_feed(const std::string& feed) {
    const auto bad = [&] { return fail("адрес ленты обновлений не подходит: " + feed); };
    const bool https = feed.starts_with("https://");
    if (!https && !feed.starts_with("http://")) return bad();
    const std::string rest = feed.substr(https ? 8 : 7);
    const auto slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (authority.empty() || authority.find('@') != std::string::npos || path.find_first_of("?# ") != std::string::npos)
        return bad();
    std::string host = authority;
    // A colon with a ']' after it belongs to an IPv6 address and not to a port. "[::1]" is
    // therefore kept whole as the host, while "[::1]:8080" splits into "[::1]" and 8080.
    if (const auto colon = authority.rfind(':');
        colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        host = authority.substr(0, colon);
        int port = 0;
        const auto* b = authority.data() + colon + 1;
        const auto* e = authority.data() + authority.size();
        // The number must use up all the remaining text, so "80x" and an empty port fail along
        // with 0 and 65536.
        if (auto [p, ec] = std::from_chars(b, e, port); ec != std::errc{} || p != e || port <= 0 || port > 65535)
            return bad();
    }
    // Plain HTTP is for a feed on this machine only.
    if (!https && !loopback_host(host)) return bad();
    // fetch appends the bare file name, so without the final slash "/kivo" would turn into
    // "/kivorelease.json".
    if (!path.ends_with('/')) path += '/';
    return HttpFeed{(https ? "https://" : "http://") + authority, path};
}

// Receives a file of the feed piece by piece; returns false to stop.
using Sink = std::function<bool(const char*, std::size_t)>;
// Missing files are told apart: the feed without a release is no failure.
struct Fetched {
    bool found = false;
};

// Streams one feed file into `sink`, from the folder if the feed is one and over HTTP otherwise. A
// found result does not mean the file arrived whole: it is also what a sink that stopped early
// gets, so callers keep their own flags for why they stopped.
Result<Fetched> fetch(const ManagerOptions& o, const std::string& name, const Sink& sink) {
    std::error_code ec;
    if (fs::is_directory(o.feed, ec)) {
        std::ifstream in(fs::path(o.feed) / name, std::ios::binary);
        // In a folder feed, a file that cannot be opened counts as missing, like a 404 over HTTP.
        if (!in) return Fetched{false};
        char buf[64 * 1024];
        while (in) {
            in.read(buf, sizeof buf);
            // The last read normally comes up short and sets the fail bit, yet gcount still holds
            // its bytes, so they are passed on before the loop condition ends it. A file of 100000
            // bytes arrives as 65536 and then 34464.
            if (in.gcount() > 0 && !sink(buf, static_cast<std::size_t>(in.gcount()))) return Fetched{true};
        }
        // Reaching the end also sets the fail bit, so only bad() tells a real read error.
        if (in.bad()) return fail("лента обновлений не читается: " + name);
        return Fetched{true};
    }
    auto feed = parse_http_feed(o.feed);
    if (!feed) return std::unexpected(feed.error());
    httplib::Client client(feed->origin);
    const auto ms = [](std::chrono::milliseconds d) {
        // Splits into whole seconds and remaining microseconds: 1500 ms becomes {1, 500000}.
        return std::pair<time_t, time_t>(d.count() / 1000, (d.count() % 1000) * 1000);
    };
    client.set_connection_timeout(ms(o.connect_timeout).first, ms(o.connect_timeout).second);
    client.set_read_timeout(ms(o.read_timeout).first, ms(o.read_timeout).second);
    client.set_write_timeout(ms(o.read_timeout).first, ms(o.read_timeout).second);
    // A redirect stays a 3xx status and ends as a failure below, so the request never leaves the
    // configured origin.
    client.set_follow_location(false);
    client.set_decompress(false);  // the signed hash is over the bytes as served
    client.enable_server_certificate_verification(true);
    // Stays 0 until response headers arrive, which tells a failed connection from an answer with
    // an error code.
    int status = 0;
    bool receiving = false;
    auto res = client.Get(
        feed->path + name,
        [&](const httplib::Response& r) {
            status = r.status;
            receiving = r.status == 200;
            // Returning false for anything but 200 cancels the request before an error page can
            // reach the sink as file data.
            return receiving;
        },
        [&](const char* data, std::size_t n) { return sink(data, n); });
    // The status is looked at before `res`, because refusing the body above makes `res` an error
    // even though the server did answer.
    if (status == 404) return Fetched{false};
    if (status != 0 && status != 200) return fail("лента обновлений ответила кодом " + std::to_string(status));
    // A cancel while the body was coming in is the sink's own stop, which the caller explains
    // better; any other error, such as a connection lost halfway, is reported here.
    if (!res && !(receiving && res.error() == httplib::Error::Canceled))
        return fail("лента обновлений недоступна: " + httplib::to_string(res.error()));
    return Fetched{true};
}

// A small file of the feed, at most `limit` bytes.
Result<std::optional<std::string>> fetch_small(const ManagerOptions& o, const std::string& name, std::uint64_t limit) {
    std::string out;
    bool too_big = false;
    auto got = fetch(o, name, [&](const char* p, std::size_t n) {
        // Checked before appending, so the buffer never grows past the limit, even by one piece.
        if (out.size() + n > limit) {
            too_big = true;
            return false;
        }
        out.append(p, n);
        return true;
    });
    if (!got) return std::unexpected(got.error());
    if (!got->found) return std::optional<std::string>{};
    if (too_big) return fail(name + ": файл ленты слишком велик");
    return std::optional<std::string>(std::move(out));
}

// ---- the packed installation (tar, gzip-compressed) ----

std::uint64_t octal(const char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n && p[i]; ++i) {
        if (p[i] == ' ') continue;
        if (p[i] < '0' || p[i] > '7') return UINT64_MAX;
        v = v * 8 + static_cast<std::uint64_t>(p[i] - '0');
    }
    return v;
}

// A relative path that stays inside the folder, or nullopt.
std::optional<fs::path> safe_relative(std::string name) {
    while (name.starts_with("./")) name.erase(0, 2);
    while (name.ends_with('/')) name.pop_back();
    if (name.empty() || name == "." || name.front() == '/' || name.find('\0') != std::string::npos ||
        name.find('\\') != std::string::npos)
        return std::nullopt;
    fs::path p(name);
    for (const auto& part : p)
        if (part == ".." || part == "." || part.empty()) return std::nullopt;
    return p;
}

// Reads from the start of an open file; the caller's descriptor stays open.
gzFile gz_from_start(int fd) {
    // gzclose closes the descriptor it was given, so zlib gets a duplicate. The duplicate shares
    // its file offset with the original, so the seek below moves the caller's position too.
    const int own = ::dup(fd);
    if (own < 0) return nullptr;
    // After a download the offset is at the end of the file; without the rewind the first read
    // would find nothing.
    if (::lseek(own, 0, SEEK_SET) != 0) {
        ::close(own);
        return nullptr;
    }
    gzFile gz = gzdopen(own, "rb");
    // zlib takes over the descriptor only when gzdopen succeeds.
    if (!gz) ::close(own);
    return gz;
}

class GzReader {
public:
    explicit GzReader(int fd) : gz_(gz_from_start(fd)) {}
    ~GzReader() {
        if (gz_) gzclose(gz_);
    }
    GzReader(const GzReader&) = delete;
    GzReader& operator=(const GzReader&) = delete;
    bool open() const { return gz_ != nullptr; }
    // Exactly n bytes, or false.
    bool read(char* p, std::size_t n) {
        while (n > 0) {
            // gzread takes an unsigned count and returns an int, so big requests go in steps of at
            // most 1 MiB.
            int got = gzread(gz_, p, static_cast<unsigned>(std::min<std::size_t>(n, 1 << 20)));
            // Zero is the end of the data and a negative value an error; either way the n bytes
            // cannot be completed.
            if (got <= 0) return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    gzFile gz_;
};

// Walks the tar stream in 512-byte blocks: a header, then the entry's data padded to a whole
// block. Each pass has to consume exactly its own data, or the next header would be read from the
// wrong place. A failure leaves a partly filled folder, which the caller removes.
Result<void> unpack(int package, const fs::path& into) {
    const auto bad = [](std::string why) { return fail("пакет обновления повреждён: " + why); };
    GzReader in(package);
    if (!in.open()) return bad("не открывается");
    std::optional<std::string> long_name;
    char block[512];
    for (;;) {
        if (!in.read(block, sizeof block)) return bad("архив оборван");
        // One block of zeros ends the archive. Data that stops without it is reported as cut off.
        if (std::all_of(block, block + 512, [](char c) { return c == 0; })) return {};
        const std::uint64_t size = octal(block + 124, 12);
        if (size == UINT64_MAX) return bad("неверный заголовок архива");
        const char type = block[156];
        std::string data;
        auto read_data = [&]() -> bool {
            // Name records are held in memory, so they are capped at 1 MiB; file contents are
            // streamed and do not pass through here.
            if (size > (1u << 20)) return false;
            // Reads the padding as well, then trims it: 700 bytes are read as 1024 and cut back to
            // 700.
            data.resize(static_cast<std::size_t>((size + 511) / 512 * 512));
            if (!in.read(data.data(), data.size())) return false;
            data.resize(static_cast<std::size_t>(size));
            return true;
        };
        // These entries describe others and create nothing. 'L' carries a long name, 'x' holds
        // records for the next entry, and the data of 'g' is read only to get past it.
        if (type == 'L' || type == 'x' || type == 'g') {
            if (!read_data()) return bad("архив оборван");
            // The name may end in a NUL, and going through c_str() drops it.
            if (type == 'L') long_name = std::string(data.c_str());
            if (type == 'x') {
                // "<len> path=<name>\n" records
                for (std::size_t pos = 0; pos < data.size();) {
                    const auto sp = data.find(' ', pos);
                    std::size_t len = 0;
                    if (sp == std::string::npos ||
                        std::from_chars(data.data() + pos, data.data() + sp, len).ec != std::errc{} || len == 0 ||
                        pos + len > data.size())
                        return bad("неверный заголовок архива");
                    // The length covers the whole record with its own digits, the space and the
                    // newline. For "17 path=bin/kivo\n" at position 0 the space is at 2, so 17 - 2
                    // - 2 = 13 characters are taken: "path=bin/kivo".
                    const std::string rec = data.substr(sp + 1, pos + len - sp - 2);
                    if (rec.starts_with("path=")) long_name = rec.substr(5);
                    pos += len;
                }
            }
            continue;
        }
        std::string name;
        // A long name holds for one entry only, so it is taken out as it is used; left in place it
        // would also rename every later entry.
        if (long_name) name = *std::exchange(long_name, std::nullopt);
        else {
            // A name that fills all 100 bytes has no NUL after it, hence the bounded length.
            name = std::string(block, strnlen(block, 100));
            // Only POSIX ustar has the prefix field; GNU tar keeps times there.
            if (std::string_view(block + 257, 8) == std::string_view("ustar\0"
                                                                     "00",
                                                                     8) &&
                block[345])
                name = std::string(block + 345, strnlen(block + 345, 155)) + "/" + name;
        }
        // Long names, prefixed names and plain ones all pass through this check before they touch
        // the disk.
        const auto rel = safe_relative(name);
        if (!rel) {
            if (type == '5' && (name == "." || name == "./")) continue;  // the folder itself
            return bad("недопустимый путь в архиве: " + name);
        }
        const fs::path target = into / *rel;
        std::error_code ec;
        if (type == '5') {
            fs::create_directories(target, ec);
            if (ec) return fail("обновление не распаковалось: " + ec.message());
            continue;
        }
        // Links, devices and all other kinds end the unpacking, which is what lets safe_relative
        // judge paths by their text.
        if (type != '0' && type != '\0') return bad("недопустимая запись в архиве: " + name);
        // An archive may list a file without listing its folder first.
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail("обновление не распаковалось: " + ec.message());
        const std::uint64_t mode = octal(block + 100, 8);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!out) return fail("обновление не распаковалось: " + target.string());
        char buf[512];
        // Whole blocks are read but only the file's own bytes are written: 700 bytes take two
        // blocks and write 512, then 188. An empty file skips the loop and is still created.
        for (std::uint64_t left = size; left > 0;) {
            if (!in.read(buf, 512)) return bad("архив оборван");
            const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, 512));
            out.write(buf, n);
            left -= static_cast<std::uint64_t>(n);
        }
        // Closing flushes the buffer, so a full disk may show only now; the stream is checked
        // after it for that reason.
        out.close();
        if (!out) return fail("обновление не распаковалось: " + target.string());
        ::chmod(target.c_str(), mode != UINT64_MAX && (mode & 0100) ? 0755 : 0644);
    }
}

// Puts `fresh` in the place of `root` in one step where the file system can; otherwise with two
// renames that are undone when the second fails. `fresh` then holds the old installation.
Result<void> swap_in(const fs::path& fresh, const fs::path& root) {
    // Any failure of the exchange, including a file system without support for it, leads on to the
    // two renames.
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0) return {};
    const fs::path old = fs::path(root).concat(".old");
    std::error_code ec;
    // Clears what an earlier run may have left, since a folder cannot be renamed onto one that is
    // not empty.
    fs::remove_all(old, ec);
    fs::rename(root, old, ec);
    if (ec) return fail("обновление не установилось: " + ec.message());
    fs::rename(fresh, root, ec);
    if (ec) {
        std::error_code back;
        fs::rename(old, root, back);
        return fail("обновление не установилось: " + ec.message());
    }
    // Hands the old installation to the caller under the name it will delete. An error here does
    // not undo the update, because the new version is already in place; the old folder then stays
    // at ".old" until the next pass through this path.
    fs::rename(old, fresh, ec);
    return {};
}

// "/opt/kivo" with ".lock" gives "/opt/.kivo.lock". Staying in the same parent lets the new folder
// be renamed into place, and keeps the lock file outside the folder that gets swapped.
fs::path beside(const fs::path& root, std::string_view suffix) {
    return root.parent_path() / ("." + root.filename().string() + std::string(suffix));
}

// write may take only part of the data or be interrupted by a signal, so it repeats until all is
// stored. On failure some bytes may already be in the file.
bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const auto w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The lock file stays in place: removing it would let a third process lock a new file while a
// second still waits on the old one.
Result<int> lock_installation(const fs::path& root) {
    const fs::path path = beside(root, ".lock");
    auto fd = open_private_file(path);
    if (!fd) return fail("обновление не устанавливается: " + fd.error().display());
    // Does not wait: a second download or installation fails at once instead of hanging behind the
    // first.
    if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(*fd);
        if (err == EWOULDBLOCK) return fail("обновление уже устанавливается");
        return fail("обновление не устанавливается: " + std::generic_category().message(err));
    }
    return *fd;
}

// A new file at `path` that only we can reach: whatever is there (a link planted at the name
// included) is removed, never followed; the file is created exclusively and its name removed at
// once, so nobody can swap or rewrite it by path.
Result<int> private_scratch_file(const fs::path& path) {
    // Takes the error number as an argument so that it is read right after the failing call,
    // before the message is put together.
    const auto refused = [&](int err) {
        return fail("пакет обновления не сохраняется: " + path.string() + ": " + std::generic_category().message(err));
    };
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return refused(errno);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return refused(errno);
    ::unlink(path.c_str());
    // From here on the descriptor is the only way to the data. The kernel frees the space once the
    // last one is closed, so even a crash leaves no partial package behind.
    return fd;
}

}  // namespace

std::optional<PublicKey> parse_public_key(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    PublicKey key{};
    // Each pair of digits must be used up entirely: "2f" gives 0x2f, while "2g" stops after one
    // character and fails.
    for (std::size_t i = 0; i < 32; ++i)
        if (std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, key[i], 16).ptr != text.data() + 2 * i + 2)
            return std::nullopt;
    return key;
}

// Compares number by number and not as text, so "0.2.10" is newer than "0.2.9".
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto parts = [](std::string_view v) -> std::optional<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> out;
        while (true) {
            const auto dot = v.find('.');
            const auto part = v.substr(0, dot);
            std::uint64_t n = 0;
            // Nine digits at most always fit the integer, so overflow needs no check. Empty parts,
            // as in "1..2" or "1.", are refused.
            if (part.empty() || part.size() > 9 ||
                std::from_chars(part.data(), part.data() + part.size(), n).ptr != part.data() + part.size())
                return std::nullopt;
            out.push_back(n);
            if (dot == std::string_view::npos) return out;
            v.remove_prefix(dot + 1);
        }
    };
    auto pa = parts(a), pb = parts(b);
    if (!pa || !pb) return std::nullopt;
    // The shorter version is filled with zeros, which makes "1.2" equal to "1.2.0".
    pa->resize(std::max(pa->size(), pb->size()));
    pb->resize(pa->size());
    return *pa < *pb ? -1 : *pa > *pb ? 1 : 0;
}

Result<Release> read_release(std::string_view manifest, std::string_view signature, const PublicKey& key) {
    bool valid = false;
    if (signature.size() == kSignatureSize) {
        EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 does its own hashing, so no digest is named, and the message is verified in a
        // single call. `valid` turns true only if every step succeeds, failed allocations
        // included.
        valid = pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                 reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size()) == 1;
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(pkey);
    }
    if (!valid) return fail("подпись выпуска не подходит");
    // Only signed text is parsed.
    const auto bad = [](std::string why) { return fail("описание выпуска повреждено: " + why); };
    // With exceptions off, broken JSON gives a discarded value, which is not an object and so
    // fails the next test.
    auto j = nlohmann::json::parse(manifest, nullptr, false);
    if (!j.is_object()) return bad("не JSON-объект");
    Release r;
    auto text = [&](const char* k, std::string& out) {
        auto it = j.find(k);
        if (it == j.end() || !it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    // Comparing with "0" serves as a syntax check: it gives a value exactly when the version is
    // well formed. UpdateManager::check relies on this when it dereferences its own comparison.
    if (!text("version", r.version) || !compare_versions(r.version, "0")) return bad("version");
    if (!text("package", r.package) || !plain_file_name(r.package)) return bad("package");
    // Upper-case digits are refused, since the computed hash is lower case and is compared as
    // text.
    if (!text("sha256", r.sha256) || r.sha256.size() != 64 ||
        r.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
        return bad("sha256");
    auto size = j.find("size");
    // Refuses negative numbers, fractions and numbers written as strings.
    if (size == j.end() || !size->is_number_unsigned()) return bad("size");
    r.size = size->get<std::uint64_t>();
    return r;
}

// "/opt/kivo/bin/kivo" gives "/opt/kivo" if the marker file is there. "/bin/kivo" is refused
// because its root would be "/", which must never be swapped out as a whole.
std::optional<fs::path> self_managed_root(const fs::path& executable) {
    const fs::path bin = executable.parent_path();
    if (bin.filename() != "bin") return std::nullopt;
    const fs::path root = bin.parent_path();
    std::error_code ec;
    if (root.empty() || root == root.root_path() || !fs::is_regular_file(root / "kivo-install.json", ec))
        return std::nullopt;
    return root;
}

// The constructor is private, so every manager has passed these tests and the other methods do not
// repeat them.
Result<UpdateManager> UpdateManager::create(ManagerOptions options) {
    if (options.key == PublicKey{}) return fail("ключ обновлений не задан");
    std::error_code ec;
    if (options.install_root.empty() || !fs::is_regular_file(options.install_root / "kivo-install.json", ec))
        return fail("программа установлена не в свою папку");
    // check() dereferences a comparison with this version, so one that cannot be parsed has to be
    // stopped here.
    if (!compare_versions(options.current_version, "0")) return fail("неверная версия программы");
    return UpdateManager(std::move(options));
}

Result<std::optional<UpdateInfo>> UpdateManager::check() const {
    auto manifest = fetch_small(options_, "release.json", kManifestLimit);
    if (!manifest) return std::unexpected(manifest.error());
    // No manifest means nothing has been released. A manifest without its signature, further down,
    // is an error.
    if (!*manifest) return std::optional<UpdateInfo>{};
    auto signature = fetch_small(options_, "release.json.sig", kSignatureSize);
    if (!signature) return std::unexpected(signature.error());
    if (!*signature) return fail("подпись выпуска не подходит");
    auto release = read_release(**manifest, **signature, options_.key);
    if (!release) return std::unexpected(release.error());
    // Only newer: an older or equal release is never installed, whatever the feed says.
    if (*compare_versions(release->version, options_.current_version) <= 0) return std::optional<UpdateInfo>{};
    return std::optional<UpdateInfo>(UpdateInfo{std::move(*release), options_.feed});
}

// The source is left with -1 in both places, so each descriptor is closed by one object only, and
// apply_and_restart refuses a package that was moved from.
DownloadedPackage::DownloadedPackage(DownloadedPackage&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)), fd_(std::exchange(other.fd_, -1)) {}

DownloadedPackage& DownloadedPackage::operator=(DownloadedPackage&& other) noexcept {
    if (this != &other) {
        // Gives up the package and lock held so far before taking over the other's.
        close();
        lock_fd_ = std::exchange(other.lock_fd_, -1);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DownloadedPackage::~DownloadedPackage() { close(); }

// Can be called again without harm, since each descriptor becomes -1 as it is closed. The lock
// goes last, when the package data is already released.
void DownloadedPackage::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));  // closing releases the lock
}

Result<DownloadedPackage> UpdateManager::download(const UpdateInfo& info) const {
    // Taken before the scratch file is made, because all downloads for this installation use the
    // same file name.
    auto lock = lock_installation(options_.install_root);
    if (!lock) return std::unexpected(lock.error());
    const fs::path file = beside(options_.install_root, ".download");
    auto fd = private_scratch_file(file);
    if (!fd) {
        ::close(*lock);
        return std::unexpected(fd.error());
    }
    // From here the object owns both descriptors, so each early return below closes the file and
    // releases the lock.
    DownloadedPackage package(*lock, *fd);
    Sha256 sha;
    std::uint64_t received = 0;
    bool too_long = false;
    bool written = true;
    auto got = fetch(options_, info.release.package, [&](const char* p, std::size_t n) {
        // Tested before writing, so the disk never receives more than the signed size.
        if (received + n > info.release.size) {
            too_long = true;
            return false;
        }
        received += n;
        sha.add(p, n);
        // Hash and file are fed the same pieces in the same order, so the digest describes what
        // the file holds.
        written = write_all(package.fd(), p, n);
        return written;
    });
    if (!got) return std::unexpected(got.error());
    if (!got->found) return fail("пакет обновления не найден в ленте");
    // Comes before the size test: a full disk also ends the transfer early and would otherwise be
    // reported as a package of the wrong size.
    if (!written) return fail("пакет обновления не сохраняется: " + file.string());
    if (too_long || received != info.release.size) return fail("пакет обновления неполон или лишний по размеру");
    if (sha.hex_digest() != info.release.sha256)
        return fail("пакет обновления повреждён: контрольная сумма не совпадает");
    return package;
}

Result<void> UpdateManager::apply_and_restart(const UpdateInfo& info, const DownloadedPackage& package) const {
    if (package.fd() < 0) return fail("пакет обновления не скачан");
    // The package holds the installation's lock, so this folder is ours alone until the swap.
    const fs::path fresh = beside(options_.install_root, ".new");
    std::error_code ec;
    // An interrupted run may have left this folder behind, and its stale files would end up in the
    // new installation.
    fs::remove_all(fresh, ec);
    auto cleanup = [&] {
        std::error_code e;
        fs::remove_all(fresh, e);
    };
    fs::create_directory(fresh, ec);
    if (ec) {
        cleanup();
        return fail("обновление не распаковалось: " + ec.message());
    }
    if (auto done = unpack(package.fd(), fresh); !done) {
        cleanup();
        return done;
    }
    // The unpacked folder must be a whole installation of the signed version.
    auto marker = read_file(fresh / "kivo-install.json");
    // A marker that cannot be read becomes a null value, which the object test below turns away
    // like broken JSON.
    auto j = marker ? nlohmann::json::parse(*marker, nullptr, false) : nlohmann::json();
    const fs::path exe = fresh / "bin" / "kivo";
    // The version must match as text: a marker with "1.2.0" does not satisfy a release signed as
    // "1.2", although compare_versions calls them equal.
    if (!j.is_object() || !j.contains("version") || j["version"] != info.release.version ||
        !fs::is_regular_file(exe, ec)) {
        cleanup();
        return fail("пакет обновления повреждён: это не установка версии " + info.release.version);
    }
    if (auto swapped = swap_in(fresh, options_.install_root); !swapped) {
        cleanup();
        return swapped;
    }
    cleanup();  // `fresh` now holds the old installation
    // The path is built from the installation root, since the new files now live there and `fresh`
    // is gone. With no hook set, the update still counts as applied and takes effect at the next
    // start.
    if (options_.restart) options_.restart(options_.install_root / "bin" / "kivo");
    return {};
}

}  // namespace kivo::updater
