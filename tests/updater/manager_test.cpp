// The update framework: signed manifests, checked packages, a swap that never leaves half a program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <QProcess>

#include <httplib.h>

#include "support/loopback_server.h"
#include "updater_fixture.h"

namespace fs = std::filesystem;
using namespace kivo;
using namespace kivo::test;
using updater::compare_versions;

namespace {

// Runs a tool without a shell, its output dropped; the exit code, or -1 when it did not finish.
int run_tool(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    // waitForFinished is false when the program could not start or ran past 60 seconds. A crashed
    // process does finish, so exitStatus is checked as well, since exitCode means nothing after a
    // crash.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit) return -1;
    return p.exitCode();
}

TEST(Versions, Compare) {
    struct Case {
        const char *a, *b;
        // The sign of the comparison, or nullopt when either text is not a version.
        std::optional<int> want;
    };
    // Missing parts count as zero, so "0.1.0" equals "0.1" and "1" is below "1.0.1". Parts compare
    // as numbers: 10 is above 9 in "0.10.0" against "0.9.9", where a text comparison would say the
    // opposite. A letter, an empty part, a sign or a trailing space makes the whole text invalid
    // instead of being skipped.
    for (auto c : {Case{"0.2.0", "0.1.0", 1}, Case{"0.1.0", "0.1", 0}, Case{"0.10.0", "0.9.9", 1},
                   Case{"1", "1.0.1", -1}, Case{"1.x", "1", std::nullopt}, Case{"", "1", std::nullopt},
                   Case{"1..2", "1", std::nullopt}, Case{"-1", "1", std::nullopt}, Case{"1.2.3 ", "1", std::nullopt}})
        EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(PublicKeySetting, ParsesOnlyAWholeKey) {
    EXPECT_TRUE(updater::parse_public_key(std::string(64, 'a')));
    EXPECT_FALSE(updater::parse_public_key(""));
    EXPECT_FALSE(updater::parse_public_key(std::string(63, 'a')));
    // The length is right, 62 + 2 = 64, so only the two characters that are not hex digits can
    // cause the refusal.
    EXPECT_FALSE(updater::parse_public_key(std::string(62, 'a') + "zz"));
}

TEST_F(InstalledProgram, OnlyASelfManagedFolderIsUpdated) {
    EXPECT_EQ(updater::self_managed_root(root_ / "bin/kivo"), root_);
    EXPECT_EQ(updater::self_managed_root(root_ / "kivo"), std::nullopt);      // not in bin/
    EXPECT_EQ(updater::self_managed_root(feed_ / "bin/kivo"), std::nullopt);  // no marker
    EXPECT_EQ(updater::self_managed_root("/usr/bin/kivo"), std::nullopt);
    // Options are taken afresh for each refusal, so each has a single cause. The last line shows
    // that the same options are accepted when left unchanged.
    auto o = options();
    o.install_root = feed_;
    EXPECT_FALSE(updater::UpdateManager::create(o));
    o = options();
    o.key = {};
    EXPECT_FALSE(updater::UpdateManager::create(o));
    EXPECT_TRUE(updater::UpdateManager::create(options()));
}

TEST_F(InstalledProgram, InstallsANewerSignedReleaseAndRestartsIntoIt) {
    publish_version("0.2.0");
    auto m = manager();
    // The result has two layers: an error when the check failed, and an empty optional when it
    // worked but found nothing newer. Both are tested before **found is read.
    auto found = m.check();
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->release.version, "0.2.0");
    auto package = m.download(**found);
    ASSERT_TRUE(package) << package.error().display();
    auto applied = m.apply_and_restart(**found, *package);
    ASSERT_TRUE(applied) << applied.error().display();

    EXPECT_EQ(read_file(root_ / "bin/kivo").value_or("?"), "new");
    EXPECT_EQ(read_file(root_ / "kivo-install.json").value_or("?"), R"({"version":"0.2.0"})");
    // Contents alone would not show a lost file mode, and without the execute bit the restart
    // could not run the program.
    EXPECT_TRUE((fs::status(root_ / "bin/kivo").permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_EQ(restarted_, std::vector<fs::path>{root_ / "bin/kivo"});
    // The installation's own folder is the sole name left in its parent, so neither the download
    // nor any working copy survives a successful update.
    EXPECT_EQ(beside_installation(), std::vector<std::string>{"Kivo"});
}

// Someone who can write beside the installation plants a link at the download's name: the link is
// replaced, never followed, and its target keeps its bytes.
TEST_F(InstalledProgram, TheDownloadNeverFollowsALinkAtItsName) {
    publish_version("0.2.0");
    const auto victim = tmp_.path() / "victim.txt";
    ASSERT_TRUE(write_file_atomic(victim, "precious"));
    fs::create_symlink(victim, root_.parent_path() / ".Kivo.download");
    auto m = manager();
    auto found = m.check();
    ASSERT_TRUE(found && *found);
    auto package = m.download(**found);
    ASSERT_TRUE(package) << package.error().display();
    // Checked here for the writing of the download, and again after the installation for the
    // unpacking and cleanup.
    EXPECT_EQ(read_file(victim).value_or("?"), "precious");
    ASSERT_TRUE(m.apply_and_restart(**found, *package));
    EXPECT_EQ(read_file(root_ / "bin/kivo").value_or("?"), "new");
    EXPECT_EQ(read_file(victim).value_or("?"), "precious");
    EXPECT_EQ(beside_installation(), std::vector<std::string>{"Kivo"});
}

// A file put at the download's name after the check (a swapped path) is never what gets unpacked.
TEST_F(InstalledProgram, WhatIsUnpackedIsWhatWasChecked) {
    publish_version("0.2.0");
    auto m = manager();
    auto found = m.check();
    ASSERT_TRUE(found && *found);
    auto package = m.download(**found);
    ASSERT_TRUE(package) << package.error().display();
    // The planted file is a well-formed package of the same version, so the check of the version
    // inside would let it through. Only its "evil" content tells it apart, which means the
    // installation must work from what download returned and not from whatever now has that name.
    ASSERT_TRUE(write_file_atomic(root_.parent_path() / ".Kivo.download", pack(installation("0.2.0", "evil"))));
    ASSERT_TRUE(m.apply_and_restart(**found, *package));
    EXPECT_EQ(read_file(root_ / "bin/kivo").value_or("?"), "new");
}

TEST_F(InstalledProgram, OneDownloadOrInstallationAtATime) {
    publish_version("0.2.0");
    auto m = manager();
    auto found = m.check();
    ASSERT_TRUE(found && *found);
    auto first = m.download(**found);
    ASSERT_TRUE(first) << first.error().display();
    // A second manager is refused too, so the lock belongs to the installation and not to one
    // manager object.
    auto second = manager().download(**found);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "обновление уже устанавливается");
    EXPECT_EQ(read_file(root_ / "bin/kivo").value_or("?"), "old");

    // A held package that moved away still holds the lock; once it is gone the next may start.
    auto moved = std::move(*first);
    // The moved-from package is still in scope here. Moving must hand the lock over without
    // releasing it, and destroying the new holder in the next block is what frees it.
    EXPECT_FALSE(manager().download(**found));
    { auto gone = std::move(moved); }
    auto third = m.download(**found);
    ASSERT_TRUE(third) << third.error().display();
    ASSERT_TRUE(m.apply_and_restart(**found, *third));
    EXPECT_EQ(read_file(root_ / "bin/kivo").value_or("?"), "new");
}

// Two installations of one release started at once, again and again: each round ends with one
// complete installation of the new release, whichever of them ran.
TEST_F(InstalledProgram, TwoInstallationsAtOnceLeaveOneCompleteInstallation) {
    auto files = installation("0.2.0", "new");
    // The extra files make unpacking and swapping take longer, so the two runs overlap more. Each
    // has its own content, so a missing or mixed-up file shows in the comparison below.
    for (int i = 0; i < 400; ++i)
        files.push_back({"./share/f" + std::to_string(i) + ".txt", "file " + std::to_string(i), 0644});
    const auto package = pack(files);
    publish(package, manifest("0.2.0", "kivo-0.2.0.tar.gz", package));
    std::mutex restarts_mutex;
    int restarts = 0;
    auto o = options();
    // Both installing threads may call this, so the counter is guarded.
    o.restart = [&](const fs::path&) {
        std::lock_guard lock(restarts_mutex);
        ++restarts;
    };
    // One const manager and one check result serve both threads in every round.
    const auto m = *updater::UpdateManager::create(o);
    const auto found = m.check();
    ASSERT_TRUE(found && *found);
    const auto& info = **found;

    for (int round = 0; round < 25; ++round) {
        // No lock is needed here, as the threads of the previous round have been joined.
        restarts = 0;
        std::atomic<int> ok{0};
        std::vector<std::string> errors;
        std::mutex errors_mutex;
        // A failed download is turned into the same result type as a failed installation, so
        // either refusal ends up in the one error list. The downloaded package lives until the
        // lambda returns and holds the lock until then.
        auto install = [&] {
            auto downloaded = m.download(info);
            auto applied = downloaded ? m.apply_and_restart(info, *downloaded)
                                      : Result<void>(std::unexpected(downloaded.error()));
            if (applied) ++ok;
            else {
                std::lock_guard lock(errors_mutex);
                errors.push_back(applied.error().display());
            }
        };
        std::thread a(install), b(install);
        a.join();
        b.join();
        // One success is the minimum, not the exact number: if one thread finishes and drops its
        // package before the other starts its download, both succeed.
        ASSERT_GE(ok.load(), 1) << round << ": " << (errors.empty() ? "" : errors.front());
        // The loser may fail only because the lock was taken. Any other message would mean the two
        // runs disturbed each other.
        for (const auto& e : errors) EXPECT_EQ(e, "обновление уже устанавливается") << round;
        // Every successful installation asks for exactly one restart, and a refused one asks for
        // none.
        EXPECT_EQ(restarts, ok.load()) << round;
        for (const auto& f : files) {
            // '0' is the tar type of a regular file; other entries have no content to compare.
            if (f.type == '0') {
                ASSERT_EQ(read_file(root_ / f.name).value_or("<missing>"), f.content) << round << " " << f.name;
            }
        }
        ASSERT_EQ(beside_installation(), std::vector<std::string>{"Kivo"}) << round;

        // Back to the old release for the next round.
        fs::remove_all(root_);
        for (const auto& f : installation("0.1.0", "old")) {
            if (f.type == '0') {
                ASSERT_TRUE(write_file_atomic(root_ / f.name, f.content, false));
            }
        }
    }
}

// A release packed the way the README says, with GNU tar (its own header format and long names).
TEST_F(InstalledProgram, AcceptsAPackageMadeWithGnuTar) {
    const auto stage = tmp_.path() / "stage";
    // With the leading "./" this path is 8 + 120 + 9 = 137 bytes, more than the 100 bytes of the
    // name field in a tar header. GNU tar's own format then stores it in a separate long-name
    // entry, which the unpacker has to understand.
    const std::string deep = "share/" + std::string(120, 'd') + "/file.txt";
    for (const auto& f : installation("0.2.0", "new")) {
        if (f.type != '0') continue;
        ASSERT_TRUE(write_file_atomic(stage / f.name, f.content, false));
    }
    ASSERT_TRUE(write_file_atomic(stage / deep, "deep", false));
    // tar records the mode it finds on disk, so the program is made executable before packing.
    fs::permissions(stage / "bin/kivo", fs::perms::owner_all, fs::perm_options::add);
    const auto archive = tmp_.path() / "kivo.tar.gz";
    // Packing "." from inside the stage gives names that start with "./" and also an entry for the
    // top folder itself, both of which the unpacker must accept.
    ASSERT_EQ(run_tool("tar", {"-czf", archive.c_str(), "-C", stage.c_str(), "."}), 0);
    const auto package = read_file(archive).value();
    publish(package, manifest("0.2.0", "kivo-0.2.0.tar.gz", package));

    auto m = manager();
    auto found = m.check();
    ASSERT_TRUE(found && *found);
    auto downloaded = m.download(**found);
    ASSERT_TRUE(downloaded) << downloaded.error().display();
    auto applied = m.apply_and_restart(**found, *downloaded);
    ASSERT_TRUE(applied) << applied.error().display();
    EXPECT_EQ(read_file(root_ / "bin/kivo").value_or("?"), "new");
    EXPECT_EQ(read_file(root_ / deep).value_or("?"), "deep");
}

TEST_F(InstalledProgram, NoReleaseOrNoNewerReleaseIsNoUpdate) {
    auto m = manager();
    // Nothing has been published yet, and a feed without a manifest is an empty answer, not an
    // error.
    auto none = m.check();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    for (auto version : {"0.1.0", "0.0.9"}) {  // the same and a downgrade
        publish_version(version);
        auto found = m.check();
        ASSERT_TRUE(found) << version;
        EXPECT_FALSE(*found) << version;
    }
    expect_untouched();
}

TEST_F(InstalledProgram, AManifestNotSignedByTheProgramsKeyIsRefused) {
    const auto package = pack(installation("0.2.0", "evil"));
    const auto text = manifest("0.2.0", "kivo-0.2.0.tar.gz", package);
    SigningKey other;
    struct Case {
        std::string name;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"another key", [&] { publish(package, text, &other); }},
        {"edited after signing",
         [&] {
             publish(package, text);
             // Only the manifest is replaced, so the signature beside it still belongs to the
             // 0.2.0 text. The new text is well formed and names a newer version, which leaves the
             // signature as the sole reason to refuse it.
             ASSERT_TRUE(write_file_atomic(feed_ / "release.json", manifest("0.3.0", "kivo-0.2.0.tar.gz", package)));
         }},
        {"no signature",
         [&] {
             publish(package, text);
             fs::remove(feed_ / "release.json.sig");
         }},
        {"short signature",
         [&] {
             publish(package, text);
             // The signature is genuine but cut to 63 bytes, so a prefix that matches must not be
             // enough.
             ASSERT_TRUE(write_file_atomic(feed_ / "release.json.sig", key_.sign(text).substr(0, 63)));
         }},
    };
    for (const auto& c : cases) {
        c.prepare();
        auto found = manager().check();
        ASSERT_FALSE(found) << c.name;
        // All four cases end in the same message, so a missing signature file is reported as a bad
        // signature and not as a feed without a release.
        EXPECT_EQ(found.error().display(), "подпись выпуска не подходит") << c.name;
    }
    expect_untouched();
}

TEST_F(InstalledProgram, SignedButMalformedManifestsAreRefused) {
    const std::string hex64(64, 'a');
    // In order: not an object, fields missing, a version that is a number, a package path that
    // leaves the feed, a negative size, and no JSON at all. The path and size cases carry a hash
    // of the right length, so the field under test is what fails.
    for (const std::string& text : std::vector<std::string>{
             R"([1])", R"({"version":"0.2.0"})", R"({"version":2,"package":"p","sha256":"","size":1})",
             R"({"version":"0.2.0","package":"../p","sha256":")" + hex64 + R"(","size":1})",
             R"({"version":"0.2.0","package":"p","sha256":")" + hex64 + R"(","size":-1})", "not json"}) {
        // publish signs these texts with the program's key, so they pass the signature check and
        // reach the parser. The package bytes do not matter, because check fails before any
        // download.
        publish("x", text);
        auto found = manager().check();
        ASSERT_FALSE(found) << text;
        EXPECT_TRUE(found.error().display().starts_with("описание выпуска повреждено: ")) << found.error().display();
    }
    expect_untouched();
}

// Each package is named by a validly signed manifest; each must fail before anything is swapped.
TEST_F(InstalledProgram, ABadPackageNeverReachesTheInstallation) {
    const auto good = pack(installation("0.2.0", "new"));
    auto with = [](std::vector<PackedFile> files, PackedFile extra) {
        files.push_back(std::move(extra));
        return files;
    };
    struct Case {
        std::string name;
        std::string package;     // what the feed serves
        std::string signed_for;  // what the manifest describes
        std::string error_start;
    };
    std::string wrong = good;
    // Flipping bits in the middle byte keeps the length, so the size check passes and the checksum
    // has to catch it.
    wrong[wrong.size() / 2] ^= 0x55;
    // The first three serve bytes that differ from what was signed. A different length is reported
    // as incomplete, an equal length with other bytes as a checksum failure. The rest leave
    // signed_for empty, so size and hash match what is served and only the content of the package
    // can be refused.
    const Case cases[] = {
        {"wrong hash", wrong, good, "пакет обновления повреждён: контрольная сумма"},
        {"truncated", good.substr(0, good.size() / 2), good, "пакет обновления неполон"},
        {"longer than signed", good + "tail", good, "пакет обновления неполон"},
        {"escaping path", pack(with(installation("0.2.0", "new"), {"./../escaped", "x"})), "",
         "пакет обновления повреждён: недопустимый путь"},
        {"absolute path", pack(with(installation("0.2.0", "new"), {"/tmp/kivo-escaped", "x"})), "",
         "пакет обновления повреждён: недопустимый путь"},
        {"symlink", pack(with(installation("0.2.0", "new"), {"./bin/link", "/etc/passwd", 0777, '2'})), "",
         "пакет обновления повреждён: недопустимая запись"},
        {"another version inside", pack(installation("0.3.0", "new")), "",
         "пакет обновления повреждён: это не установка версии 0.2.0"},
        {"not gzip", "plain text, not a package", "", "пакет обновления повреждён"},
    };
    for (const auto& c : cases) {
        // An empty signed_for stands for the served package itself.
        const auto& described = c.signed_for.empty() ? c.package : c.signed_for;
        publish(c.package, manifest("0.2.0", "kivo-0.2.0.tar.gz", described));
        auto m = manager();
        auto found = m.check();
        ASSERT_TRUE(found && *found) << c.name;
        auto package = m.download(**found);
        // A bad package may be refused by the download or by the installation. The two are folded
        // into one result, so the test fixes the message and not the step that gives it.
        Result<void> result = package ? m.apply_and_restart(**found, *package)
                                      : Result<void>(std::unexpected(package.error()));
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(result.error().display().starts_with(c.error_start)) << c.name << ": " << result.error().display();
        expect_untouched();
        // This is where "./../escaped" would land if it were unpacked in a folder directly under
        // apps.
        EXPECT_FALSE(fs::exists(tmp_.path() / "apps/escaped"));
        EXPECT_FALSE(fs::exists("/tmp/kivo-escaped"));
    }
}

// A loopback HTTP feed serving the feed folder.
class HttpFeed : public InstalledProgram {
protected:
    void SetUp() override {
        // The base sets up the feed folder first, because the mount below needs its path.
        InstalledProgram::SetUp();
        server_.set_mount_point("/feed", feed_.string());
        port_ = loopback_.start();
        ASSERT_GT(port_, 0);
    }
    void TearDown() override { loopback_.stop(); }
    httplib::Server server_;
    // This refers to server_, so it is declared after it: members are destroyed in reverse order,
    // and the server must outlive the object that runs it.
    LoopbackServer loopback_{server_};
    int port_ = 0;
};

TEST_F(HttpFeed, ChecksAndDownloadsOverLoopbackHttp) {
    publish_version("0.2.0");
    auto o = options();
    o.feed = "http://127.0.0.1:" + std::to_string(port_) + "/feed";
    auto m = *updater::UpdateManager::create(o);
    auto found = m.check();
    ASSERT_TRUE(found && *found) << (found ? "" : found.error().display());
    auto package = m.download(**found);
    ASSERT_TRUE(package) << package.error().display();
    ASSERT_TRUE(m.apply_and_restart(**found, *package));
    EXPECT_EQ(read_file(root_ / "bin/kivo").value_or("?"), "new");

    // The server is reachable but has nothing at this path. That counts as no release, the same as
    // an empty feed folder, while an unreachable server is an error.
    o.feed = "http://127.0.0.1:" + std::to_string(port_) + "/nothing-here";
    auto none = updater::UpdateManager::create(o)->check();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// An https feed whose certificate the system does not trust is no feed: the check fails before any
// byte of it is read.
TEST_F(InstalledProgram, AnUntrustedHttpsFeedIsRefused) {
    publish_version("0.2.0");
    const auto cert = tmp_.path() / "cert.pem", key = tmp_.path() / "key.pem";
    ASSERT_EQ(run_tool("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                   "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                   "subjectAltName=IP:127.0.0.1", "-keyout", key.c_str(), "-out", cert.c_str()}),
              0);
    httplib::SSLServer server(cert.c_str(), key.c_str());
    ASSERT_TRUE(server.is_valid());
    server.set_mount_point("/feed", feed_.string());
    LoopbackServer loopback(server);
    const int port = loopback.start();
    ASSERT_GT(port, 0);

    auto o = options();
    o.feed = "https://127.0.0.1:" + std::to_string(port) + "/feed";
    // The feed behind this address does hold a newer release, so a client that skipped
    // verification would report an update here.
    auto found = updater::UpdateManager::create(o)->check();
    loopback.stop();
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().display().starts_with("лента обновлений недоступна: ")) << found.error().display();
}

TEST(FeedAddress, PlainHttpOnlyOnLoopback) {
    TempDir tmp;
    // The marker file is enough for create to accept the folder as an installation, even with an
    // empty object in it.
    ASSERT_TRUE(write_file_atomic(tmp.path() / "Kivo/kivo-install.json", "{}"));
    updater::ManagerOptions o;
    o.key[0] = 1;
    o.install_root = tmp.path() / "Kivo";
    o.current_version = "0.1.0";
    // A file or a missing path is taken as an address too, and is none.
    const std::string file = (tmp.path() / "Kivo/kivo-install.json").string(),
                      missing = (tmp.path() / "nowhere").string();
    // Plain http to a public name and to a private network address, another scheme, nothing at
    // all, a user name before the loopback host, and a port above 65535. The last two are local
    // paths that are not feed folders.
    for (const std::string& feed :
         std::vector<std::string>{"http://example.org/feed", "http://10.0.0.1/feed", "ftp://127.0.0.1/feed", "",
                                  "http://user@127.0.0.1/", "http://127.0.0.1:99999/", file, missing}) {
        o.feed = feed;
        auto m = updater::UpdateManager::create(o);
        // create does not judge the address. The refusal comes from check, and its message repeats
        // the address as it was given.
        ASSERT_TRUE(m);
        auto found = m->check();
        ASSERT_FALSE(found) << feed;
        EXPECT_EQ(found.error().display(), "адрес ленты обновлений не подходит: " + feed);
    }
}

TEST_F(InstalledProgram, AFeedThatHangsEndsInAFailure) {
    // Accepts connections and never answers.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind picks a free one, and getsockname reads the chosen port back
    // for the address below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing ever calls accept. The kernel completes connections from the backlog by itself, so
    // the client connects, sends its request and then waits for a reply.
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    auto o = options();
    o.feed = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/feed";
    // Connecting succeeds, so the read timeout is what ends the wait; a short one keeps the test
    // quick.
    o.read_timeout = std::chrono::milliseconds(300);
    auto found = updater::UpdateManager::create(o)->check();
    ::close(listener);
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().display().starts_with("лента обновлений недоступна: ")) << found.error().display();
    expect_untouched();
}

}  // namespace
