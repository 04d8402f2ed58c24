// What one hostile JSON answer costs in peak memory: a loopback server sends an answer of the
// given size and shape to a request through the client's HTTP layer (as a sign-in would get
// it), and the probe prints the rise of the process's peak resident size over the call, and how
// the call ended. One shape per process, since the peak never comes down:
//   build/bench/matrix/mx_answer_memory_probe <MiB> <shape>
// Shapes: empty-arrays ([[],[],...]), zeros ([0,0,...]), keys ({"k1":0,...}), strings
// (["xxxxxxxxxxxxxxxxx",...]), events (room events, as a real answer is built).
#include <httplib.h>

#include <QCoreApplication>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "matrix/core/error.h"
#include "matrix/core/json.h"
#include "matrix/http/http_client.h"

namespace {

long peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

std::string answer(std::size_t bytes, const std::string& shape) {
    std::string out;
    out.reserve(bytes + 256);
    const bool object = shape == "keys" || shape == "events";
    out += object ? "{" : "[";
    std::size_t n = 0;
    while (out.size() < bytes) {
        if (n++) out += ',';
        if (shape == "empty-arrays") out += "[]";
        else if (shape == "zeros") out += "0";
        else if (shape == "keys") out += "\"k" + std::to_string(n) + "\":0";
        else if (shape == "strings") out += "\"xxxxxxxxxxxxxxxxx\"";
        else
            out += "\"$e" + std::to_string(n) +
                   R"(":{"type":"m.room.message","sender":"@someone:example.org","origin_server_ts":1700000000000,)"
                   R"("content":{"msgtype":"m.text","body":"hello there, how are you today?"},"unsigned":{"age":5}})";
    }
    out += object ? "}" : "]";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <MiB> <empty-arrays|zeros|keys|strings|events>\n", argv[0]);
        return 2;
    }
    const std::size_t mib = std::stoul(argv[1]);
    const std::string shape = argv[2];
    const std::string body = answer(mib << 20, shape);
    if (argc > 3 && std::string(argv[3]) == "parse-only") {
        const long before = peak_kib();
        auto parsed = mx::parse_json(body);
        const long after = peak_kib();
        std::printf("parse-only answer_mib=%zu shape=%s peak_rise_mib=%.1f result=%s\n", mib, shape.c_str(),
                    static_cast<double>(after - before) / 1024.0, parsed ? "parsed" : parsed.error().display().c_str());
        return 0;
    }

    httplib::Server server;
    // Streamed from the one copy made above, so the server adds nothing to the peak.
    server.Post("/_matrix/client/v3/login", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(body.size(), "application/json",
                                 [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                     sink.write(body.data() + offset, std::min<size_t>(length, 1 << 20));
                                     return true;
                                 });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();

    int rc = 0;
    {
        mx::http::HttpClient http(QUrl(QString("http://127.0.0.1:%1").arg(port)), {});
        auto request = mx::http::Request::post(mx::http::Endpoint::client_v3({"login"}), {{"type", "m.login.password"}})
                           .no_auth();
        // A first small call, so that the baseline holds what any call costs.
        auto warm = QCoro::waitFor(http.send(mx::http::Request::get(mx::http::Endpoint::client_v3({"nothing"}))));
        (void)warm;
        const long before = peak_kib();
        auto reply = QCoro::waitFor(http.send_json(std::move(request)));
        const long after = peak_kib();
        std::printf("answer_mib=%zu shape=%s peak_rise_mib=%.1f result=%s\n", mib, shape.c_str(),
                    static_cast<double>(after - before) / 1024.0, reply ? "parsed" : reply.error().display().c_str());
        rc = after - before > (256 << 10) ? 1 : 0;
    }
    server.stop();
    thread.join();
    return rc;
}
