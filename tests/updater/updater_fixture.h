#pragma once
// An installed program of version 0.1.0 in its own folder and an empty feed folder beside it.
#include <algorithm>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.h"
#include "release_kit.h"
#include "support/temp_dir.h"
#include "updater/manager.h"

namespace kivo::test {

class InstalledProgram : public ::testing::Test {
protected:
    void SetUp() override {
        feed_ = tmp_.path() / "feed";
        root_ = tmp_.path() / "apps" / "Kivo";
        ASSERT_TRUE(create_dirs(feed_));
        for (const auto& f : installation("0.1.0", "old")) {
            if (f.type != '0') continue;
            ASSERT_TRUE(write_file_atomic(root_ / f.name, f.content, false));
        }
    }

    // Puts a release on the feed: the package under `name` and a manifest signed with `signer`.
    void publish(const std::string& package, const std::string& manifest_text, const SigningKey* signer = nullptr,
                 const std::string& name = "kivo-0.2.0.tar.gz") {
        ASSERT_TRUE(write_file_atomic(feed_ / name, package));
        ASSERT_TRUE(write_file_atomic(feed_ / "release.json", manifest_text));
        ASSERT_TRUE(write_file_atomic(feed_ / "release.json.sig", (signer ? *signer : key_).sign(manifest_text)));
    }
    void publish_version(const std::string& version, const std::string& program = "new") {
        const auto package = pack(installation(version, program));
        publish(package, manifest(version, "kivo-0.2.0.tar.gz", package));
    }

    updater::ManagerOptions options() {
        updater::ManagerOptions o;
        o.feed = feed_.string();
        o.key = key_.public_key();
        o.install_root = root_;
        o.current_version = "0.1.0";
        o.restart = [this](const std::filesystem::path& exe) { restarted_.push_back(exe); };
        return o;
    }
    updater::UpdateManager manager() { return *updater::UpdateManager::create(options()); }

    // The installation still runs the old program, and nothing was left beside it.
    void expect_untouched() {
        EXPECT_EQ(read_file(root_ / "bin/kivo").value_or("?"), "old");
        EXPECT_EQ(read_file(root_ / "kivo-install.json").value_or("?"), R"({"version":"0.1.0"})");
        EXPECT_EQ(beside_installation(), std::vector<std::string>{"Kivo"});
        EXPECT_TRUE(restarted_.empty());
    }

    // What lies in the installation's parent folder, but for the installation lock (which stays).
    std::vector<std::string> beside_installation() const {
        std::vector<std::string> beside;
        for (const auto& e : std::filesystem::directory_iterator(root_.parent_path()))
            if (e.path().filename() != ".Kivo.lock") beside.push_back(e.path().filename().string());
        std::sort(beside.begin(), beside.end());
        return beside;
    }

    TempDir tmp_;
    std::filesystem::path feed_, root_;
    SigningKey key_;
    std::vector<std::filesystem::path> restarted_;
};

}  // namespace kivo::test
