// The server ends on SIGTERM even while it is busy serving requests that would take long.
#include <httplib.h>
#include <signal.h>

#include <QElapsedTimer>
#include <QProcess>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using json = nlohmann::ordered_json;

TEST(homeserver_signals, sigterm_ends_a_busy_server_promptly) {
  QProcess process;
  process.start(QStringLiteral(KIVO_HOMESERVER_BIN), {});
  ASSERT_TRUE(process.waitForStarted(15000));
  QByteArray line;
  while (!line.contains('\n') && process.waitForReadyRead(15000)) line += process.readAllStandardOutput();
  json started = json::parse(line.toStdString(), nullptr, false);
  ASSERT_TRUE(started.is_object()) << line.toStdString();
  const std::string base = started["base_url"];

  httplib::Client control(base);
  control.set_read_timeout(30, 0);
  const std::string prefix = "/_matrix/client/versions";
  constexpr int kBusy = 8;
  // Each of these requests holds one of the server's threads for a minute.
  ASSERT_EQ(control
                .Post("/_test/delay", json{{"path_prefix", prefix}, {"ms", 60000}, {"count", kBusy}}.dump(),
                      "application/json")
                ->status,
            200);
  ASSERT_EQ(control.Post("/_test/record", json{{"path_prefix", prefix}}.dump(), "application/json")->status, 200);
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < kBusy; ++i)
    clients.emplace_back([&base, &prefix, &answered] {
      httplib::Client c(base);
      c.set_read_timeout(120, 0);
      if (auto r = c.Get(prefix.c_str()); r && r->status == 200) ++answered;
    });
  // All of them are being served once all were recorded (that comes before the wait). Asked
  // now and then: the server's threads are for the requests under test.
  int seen = 0;
  QElapsedTimer waited;
  waited.start();
  while (seen < kBusy && waited.elapsed() < 60000) {
    auto recorded = control.Get("/_test/recorded");
    if (recorded && recorded->status == 200) seen += static_cast<int>(json::parse(recorded->body)["requests"].size());
    if (seen < kBusy) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(seen, kBusy);

  ASSERT_EQ(::kill(static_cast<pid_t>(process.processId()), SIGTERM), 0);
  // Well before the requests' minute is over: none of them was answered.
  EXPECT_TRUE(process.waitForFinished(40000));
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 0) << "the server waited for the requests it held";
}

}  // namespace
