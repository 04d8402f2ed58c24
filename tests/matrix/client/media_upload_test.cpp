// A file upload the server refuses before the whole body went out (413 on the announced length):
// Qt may still read the file after the call returned, until its reply is gone, also while the
// client is being stopped. Run against tools/homeserver with a small upload limit.
#include <fcntl.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <filesystem>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/media.h"
#include "matrix/core/error.h"
#include "support/qt_wait.h"
#include "support/test_homeserver.h"

namespace {

using kivo::test::TestHomeserver;
using kivo::test::wait_until;

// A large file that costs no disk: a hole with one byte at its end.
std::filesystem::path sparse_file(const std::filesystem::path& dir, off_t size) {
    auto path = dir / "big.bin";
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
}

// How many of this process's descriptors are open on `file`.
int open_descriptors_on(const std::filesystem::path& file) {
    std::error_code ec;
    const auto target = std::filesystem::canonical(file, ec);
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;  // the iterator's own descriptor is gone by the time it is read
        if (std::filesystem::read_symlink(entry.path(), link_ec) == target && !link_ec) ++count;
    }
    return count;
}

TEST(MediaUpload, EarlyRefusalOfALargeFileThenStopLeavesNothingReadingTheFile) {
    TestHomeserver hs({"--max-upload-mib", "20"});
    ASSERT_TRUE(hs.start()) << hs.error();
    auto alice = hs.register_user("alice", "pw");
    QTemporaryDir dir;
    const std::filesystem::path root(dir.path().toStdString());
    const auto file = sparse_file(root, off_t(400) << 20);

    {  // the count sees a descriptor that is open
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(open_descriptors_on(file), 1);
        ::close(fd);
        ASSERT_EQ(open_descriptors_on(file), 0);
    }

    const int rounds = 8;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        mx::ClientBuilder builder;
        builder.homeserver_url(hs.base_url())
            .sqlite_store(root / ("store" + std::to_string(round)), mx::SecretString("passphrase"));
        auto built = QCoro::waitFor(builder.build());
        ASSERT_TRUE(built) << built.error().display();
        std::shared_ptr<mx::Client> client = *built;
        mx::Session session{*mx::UserId::parse(alice.user_id), *mx::DeviceId::parse(alice.device_id),
                            mx::SecretString(alice.access_token), std::nullopt};
        ASSERT_TRUE(QCoro::waitFor(client->restore_session(std::move(session))));

        auto uploaded = QCoro::waitFor(client->media().upload_file("application/octet-stream", file, "big.bin"));
        ASSERT_FALSE(uploaded);
        const mx::HttpFailure* failure = mx::http_of(uploaded.error());
        // The refusal arrives as an answer, or as the connection the server closed on the rest.
        if (failure) EXPECT_EQ(failure->status, 413) << uploaded.error().display();
        else EXPECT_TRUE(mx::is_kind(uploaded.error(), mx::ErrorKind::Network)) << uploaded.error().display();

        // Stopped at once; the loop turns on while Qt winds the transfer down, until nothing holds
        // the file open any more.
        QCoro::waitFor(client->shutdown());
        client.reset();
        EXPECT_TRUE(wait_until([&] { return open_descriptors_on(file) == 0; }))
            << open_descriptors_on(file) << " descriptors still open on the file";
    }
    // The server took none of it and still answers.
    EXPECT_EQ(hs.request("GET", "/_matrix/client/v3/account/whoami", nullptr, alice.access_token).status, 200);
}

}  // namespace
