/*
 * Builds update releases in memory as byte strings. A list of entries becomes a gzipped tar, the
 * manifest records that package's SHA-256 and length, and a key pair signs the manifest text. The
 * order matters: the manifest must be made from the finished package and the signature from the
 * exact manifest text, since a later change to either breaks the match. The test fixture writes
 * the results into the feed folder.
 */
#include "release_kit.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <zlib.h>

namespace kivo::test {

SigningKey::SigningKey() : pkey_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (!pkey_) throw std::runtime_error("no Ed25519 key");
}
SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

updater::PublicKey SigningKey::public_key() const {
    updater::PublicKey key{};
    std::size_t len = key.size();
    EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(pkey_), key.data(), &len);
    return key;
}

std::string SigningKey::sign(const std::string& bytes) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    // Ed25519 hashes the message itself, so no digest is named, and it signs the whole message in
    // one call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_));
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EVP_MD_CTX_free(ctx);
    return sig;
}

std::string pack(const std::vector<PackedFile>& files) {
    std::string tar;
    for (const auto& f : files) {
        char h[512] = {};
        std::snprintf(h, 100, "%s", f.name.c_str());
        std::snprintf(h + 100, 8, "%07o", f.mode);
        std::snprintf(h + 108, 8, "%07o", 0);
        std::snprintf(h + 116, 8, "%07o", 0);
        // Only plain files carry data blocks. A symlink's target goes into the header, so its size
        // must be 0, or a reader would take the next header for data.
        const std::size_t size = f.type == '0' ? f.content.size() : 0;
        std::snprintf(h + 124, 12, "%011zo", size);
        std::snprintf(h + 136, 12, "%011o", 0);
        h[156] = f.type;
        if (f.type == '2') std::snprintf(h + 157, 100, "%s", f.content.c_str());
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result): tar's magic is a fixed 8-byte field
        std::memcpy(h + 257,
                    "ustar\0"
                    "00",
                    8);
        // Tar sums the header with the checksum field read as spaces, so the field is blanked
        // first and filled in last.
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        std::snprintf(h + 148, 8, "%06o", sum);
        tar.append(h, 512);
        if (size) {
            tar += f.content;
            // Pads to a full 512-byte block: 700 bytes get 324 zeros, and 512 bytes get none
            // thanks to the outer modulo.
            tar.append((512 - size % 512) % 512, '\0');
        }
    }
    tar.append(1024, '\0');

    z_stream z{};
    // 31 is the largest window, 15, plus 16, which asks zlib for a gzip wrapper instead of its
    // own.
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, tar.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(tar.data());
    z.avail_in = static_cast<uInt>(tar.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::vector<PackedFile> installation(const std::string& version, const std::string& program) {
    return {{"./", "", 0755, '5'},
            {"./bin/", "", 0755, '5'},
            {"./bin/kivo", program, 0755},
            {"./kivo-install.json", nlohmann::json{{"version", version}}.dump(), 0644}};
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char md[32];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    char buf[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", md[i]);
        out += buf;
    }
    return out;
}

std::string manifest(const std::string& version, const std::string& package_name, const std::string& package) {
    return nlohmann::ordered_json{
        {"version", version}, {"package", package_name}, {"sha256", sha256_hex(package)}, {"size", package.size()}}
        .dump();
}

}  // namespace kivo::test
