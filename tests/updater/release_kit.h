#pragma once
// Test releases: a throw-away Ed25519 key pair made per test, packed installation folders
// (tar + gzip) and a feed folder holding a signed manifest.
#include <filesystem>
#include <string>
#include <vector>

#include "updater/manager.h"

namespace kivo::test {

struct PackedFile {
    std::string name;
    std::string content;
    unsigned mode = 0644;
    char type = '0';  // '5' folder, '2' symlink (content is the link target)
};

class SigningKey {
public:
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    updater::PublicKey public_key() const;
    std::string sign(const std::string& bytes) const;

private:
    void* pkey_;
};

// A tar archive of the files, gzip-compressed.
std::string pack(const std::vector<PackedFile>& files);
// The files of an installation of `version` whose program prints `program`.
std::vector<PackedFile> installation(const std::string& version, const std::string& program);
std::string sha256_hex(const std::string& bytes);
// release.json for a package.
std::string manifest(const std::string& version, const std::string& package_name, const std::string& package);

}  // namespace kivo::test
