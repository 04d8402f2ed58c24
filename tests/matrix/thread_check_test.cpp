#include <httplib.h>

#include <thread>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "matrix/client/client.h"

namespace {

// Client objects are single-threaded; a call from another thread stops the program at once. The
// check stays on in the builds the tests run.
TEST(ClientThreadCheck, CallsFromAnotherThreadAbort) {
    ASSERT_TRUE(MX_CLIENT_THREAD_CHECKS_ACTIVE) << "thread checks compiled out of the tested build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    httplib::Server server;
    server.Get("/_matrix/client/versions", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"versions":["v1.11"]})", "application/json");
    });
    server.set_keep_alive_max_count(1);  // so stop() need not wait for an idle connection
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
    mx::ClientBuilder builder;
    builder.homeserver_url(QUrl(QString("http://127.0.0.1:%1").arg(port)));
    auto client = QCoro::waitFor(builder.build());
    server.stop();
    serving.join();
    ASSERT_TRUE(client) << client.error().display();
    EXPECT_TRUE((*client)->rooms().empty());  // the owning thread is fine
    auto other_thread_call = [&] {
        std::thread t([&] { (void)(*client)->rooms(); });
        t.join();
    };
    EXPECT_DEATH(other_thread_call(), "called off the client thread");
}

}  // namespace
