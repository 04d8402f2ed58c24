#pragma once
// A scripted HTTP server on 127.0.0.1, serving on a thread of its own until stopped.
#include <httplib.h>

#include <QString>
#include <QUrl>

#include <thread>

class LoopbackServer {
public:
    explicit LoopbackServer(httplib::Server& server) : server_(server) {}
    ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Binds a free port and serves; returns once requests are answered. Routes may be added before
    // or after, as long as no request for them is in flight.
    int start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) return port_;
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
        return port_;
    }
    // Clients should be closed first, so no keep-alive connection is left waiting.
    void stop() {
        if (!thread_.joinable()) return;
        server_.stop();
        thread_.join();
    }
    // Held by a test after what its handlers capture by reference: the server stops before those go,
    // though a client (Qt resends on a closed connection) may still be calling it.
    class StopOnExit {
    public:
        explicit StopOnExit(LoopbackServer& server) : server_(server) {}
        ~StopOnExit() { server_.stop(); }
        StopOnExit(const StopOnExit&) = delete;
        StopOnExit& operator=(const StopOnExit&) = delete;

    private:
        LoopbackServer& server_;
    };

    int port() const { return port_; }
    QUrl url(const char* scheme = "http") const { return QUrl(QString("%1://127.0.0.1:%2").arg(scheme).arg(port_)); }

private:
    httplib::Server& server_;
    int port_ = 0;
    std::thread thread_;
};
