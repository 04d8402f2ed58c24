// Link previews fetched from a local TLS server under public-looking names that a test resolver maps to
// 127.0.0.1; the loopback address is let through only by the test switch.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <thread>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QSslCertificate>

#include "media/link_preview.h"
#include "support/qt_wait.h"
#include "support/test_image.h"

using namespace kivo::media;

namespace {

const std::string kFixtures = KIVO_MEDIA_FIXTURES "/tls/";

// Runs a TLS server on a free loopback port and prepares fetch options that lead there: the
// resolver turns host names into addresses, the port option replaces the usual 443, and the extra
// CA makes the server's certificate acceptable. Tests change options_ or the flags before they
// fetch.
class PreviewServer : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<httplib::SSLServer>((kFixtures + "server.pem").c_str(),
                                                       (kFixtures + "server.key").c_str());
        ASSERT_TRUE(server_->is_valid());
        // The body is captured by value, because the handler runs long after SetUp and its
        // arguments are gone.
        auto html = [](const std::string& body) {
            return [body](const httplib::Request&, httplib::Response& res) {
                res.set_content(body, "text/html; charset=utf-8");
            };
        };
        // Carries both kinds of title, so the test sees that og:title wins over the title element.
        // The image address is relative and has to be resolved against the page.
        server_->Get("/page", html(R"(<html><head><title>Fallback</title><meta property="og:title" content="Карточка">
<meta property="og:description" content="Описание"><meta property="og:image" content="/img.png"></head><body>x</body></html>)"));
        server_->Get("/img.png", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(image_bytes(400, 300, Qt::blue), "image/png");
        });
        server_->Get("/plain", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<title>x</title>", "text/plain");
        });
        server_->Get("/xhtml", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<title>X</title>", "application/xhtml+xml; charset=utf-8");
        });
        // A success status with a readable title, yet not 200: the test expects no preview from
        // it.
        server_->Get("/partial", [](const httplib::Request&, httplib::Response& res) {
            res.status = 203;
            res.set_content("<title>x</title>", "text/html");
        });
        // /hop/n redirects n times before it reaches the page: /hop/2 goes to /hop/1, then to
        // /hop/0, which answers.
        server_->Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const int n = std::stoi(req.matches[1]);
            if (n == 0) return res.set_content("<title>Arrived</title>", "text/html");
            res.set_redirect("/hop/" + std::to_string(n - 1));
        });
        server_->Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://cards.example.org/page");
        });
        // The redirect target looks like an ordinary host, but the resolver below gives it the
        // private address 10.0.0.7. The check therefore has to be repeated for a redirect.
        server_->Get("/to-private", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("https://intranet.example.org/page");
        });
        server_->Get("/to-www", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("https://www.cards.example.org/untitled-site");
        });
        server_->Get("/untitled-site", html("<title>No site name</title>"));
        server_->Get("/huge", [](const httplib::Request&, httplib::Response& res) {
            // The title comes before 2 MiB of spaces, so it survives when the page is cut off.
            res.set_content("<html><head><title>Big</title>" + std::string(2 << 20, ' '), "text/html");
        });
        server_->Get("/blank-title", html("<title>   </title>"));
        server_->Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            // Five times the 300 ms limit that the time-out test sets.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            res.set_content("<title>late</title>", "text/html");
        });
        // Pages that send a byte every 0.1 ms for up to 30 s: never a pause of a millisecond.
        auto drip = [this](std::size_t, httplib::DataSink& sink) {
            // The exchange lets the first call for a page start the clock; later calls leave it
            // alone. Tests rearm it by setting the flag back to false.
            if (!dripping_started_.exchange(true)) drip_start_ = std::chrono::steady_clock::now();
            if (stop_dripping_ || std::chrono::steady_clock::now() - drip_start_ > std::chrono::seconds(30)) {
                // Tells the test that the page gave up by itself, which must not be the reason the
                // fetch ended.
                dripping_ = false;
                return false;
            }
            // Spun, not slept: a sleep on a busy machine can overshoot into a pause.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
            while (std::chrono::steady_clock::now() < until) {
            }
            return sink.write(" ", 1);
        };
        server_->Get("/drip-chunked", [drip](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/html", drip);
        });
        // Declares 1 MiB. At 0.1 ms a byte that would take about 105 s, so the 30 s limit comes
        // first and the promised length is never reached. The chunked page above announces no
        // length, so both ways of framing a body are covered.
        server_->Get("/drip-length", [drip](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                1 << 20, "text/html",
                [drip](std::size_t offset, std::size_t, httplib::DataSink& sink) { return drip(offset, sink); });
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::yield();

        // Without this CA the handshake with the local server would fail, and the refusal tests
        // would pass for the wrong reason.
        options_.extra_ca_certificates = QSslCertificate::fromPath(QString::fromStdString(kFixtures + "ca.pem"));
        options_.allow_loopback_for_tests = true;
        // The test URLs name no port, as the link policy wants, while the connection goes to the
        // port the system picked.
        options_.port_for_tests = static_cast<quint16>(port_);
        options_.resolve = [this](const QString& host) -> std::vector<QHostAddress> {
            // Counted before any answer is chosen, so the first lookup sees 1 and the rebinding
            // rule begins with the second.
            ++lookups_;
            if (host == "intranet.example.org") return {QHostAddress("10.0.0.7")};
            // One address that the test switch lets through and one private: a single bad address
            // has to spoil the whole name.
            if (host == "mixed.example.org") return {QHostAddress("127.0.0.1"), QHostAddress("192.168.0.2")};
            // A name that answers loopback first and a private address afterwards: only the checked
            // first answer may be contacted.
            if (rebinding_ && lookups_ > 1) return {QHostAddress("10.0.0.9")};
            return {QHostAddress("127.0.0.1")};
        };
    }
    void TearDown() override {
        // Has to come before stop(): a page still dripping would otherwise keep a server thread
        // busy until its 30 s are over, and the join would wait for it.
        stop_dripping_ = true;
        server_->stop();
        // If the certificate could not be loaded, SetUp ended before the thread was started, and
        // joining it would throw.
        if (thread_.joinable()) thread_.join();
    }

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    PreviewFetchOptions options_;
    std::atomic<int> lookups_{0};
    bool rebinding_ = false;
    // Atomic because server threads and the test both touch them while a fetch is running.
    std::atomic<bool> dripping_started_{false}, dripping_{true}, stop_dripping_{false};
    std::chrono::steady_clock::time_point drip_start_;
};

}  // namespace

TEST_F(PreviewServer, FetchesTitleDescriptionImageAndSiteName) {
    const auto p = fetch_link_preview("https://cards.example.org/page", options_);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->url, "https://cards.example.org/page");
    EXPECT_EQ(p->title, "Карточка");
    EXPECT_EQ(p->description, "Описание");
    // The page names no site, so the host stands in.
    EXPECT_EQ(p->site_name, "cards.example.org");
    ASSERT_TRUE(p->image);
    // The 400 x 300 picture is scaled by 0.72 to 288 x 216, which keeps its proportions.
    EXPECT_EQ(p->image->size(), QSize(288, 216));
}

TEST_F(PreviewServer, PageRoadFailuresGiveNoPreview) {
    const char* refused[] = {"https://cards.example.org/plain",      "https://cards.example.org/partial",
                             "https://cards.example.org/hop/6",      "https://cards.example.org/to-http",
                             "https://cards.example.org/to-private", "https://cards.example.org/blank-title",
                             "https://mixed.example.org/page",       "https://intranet.example.org/page",
                             "http://cards.example.org/page",        "https://cards.example.org:8443/page"};
    // The list covers a wrong content type or status, one redirect too many, a redirect to http or
    // to a private host, a title of blanks, a private address among the resolved ones, and URLs
    // that break the scheme or port rule.
    for (const char* url : refused) EXPECT_FALSE(fetch_link_preview(url, options_).has_value()) << url;
    // Five redirects are still followed; six, in the list above, are not.
    EXPECT_TRUE(fetch_link_preview("https://cards.example.org/hop/5", options_).has_value());
    EXPECT_TRUE(fetch_link_preview("https://cards.example.org/xhtml", options_).has_value());
}

TEST_F(PreviewServer, LoopbackIsRefusedWithoutTheTestSwitch) {
    // Everything else stays as in the passing test, so the loopback address alone explains the
    // refusal.
    options_.allow_loopback_for_tests = false;
    EXPECT_FALSE(fetch_link_preview("https://cards.example.org/page", options_).has_value());
}

TEST_F(PreviewServer, OnlyTheCheckedAddressIsContacted) {
    // A second lookup would answer 10.0.0.9. The page used here has no picture, so fetching it
    // gives no reason for another lookup.
    rebinding_ = true;
    const auto p = fetch_link_preview("https://cards.example.org/untitled-site", options_);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(lookups_.load(), 1);
}

TEST_F(PreviewServer, SiteNameFromTheFinalHostAndHugePagesAreCut) {
    const auto p = fetch_link_preview("https://cards.example.org/to-www", options_);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->site_name, "cards.example.org");
    const auto big = fetch_link_preview("https://cards.example.org/huge", options_);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->title, "Big");
}

// The limit holds from sending until the body is complete, even when bytes keep coming.
TEST_F(PreviewServer, APageThatDripsWithoutPausesStillTimesOut) {
    options_.request_timeout = std::chrono::milliseconds(300);
    for (const char* url : {"https://cards.example.org/drip-chunked", "https://cards.example.org/drip-length"}) {
        // Both flags are set back for the second URL, so that its own first byte starts a new 30 s
        // clock.
        dripping_started_ = false;
        dripping_ = true;
        const auto began = std::chrono::steady_clock::now();
        EXPECT_FALSE(fetch_link_preview(url, options_).has_value()) << url;
        // Ended by its own limit: neither by the page giving up nor by the body's size cap, which
        // this page reaches only after about 20 s (the bound is generous, not a speed target).
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << url;
        // Shows that the page really began to send, so the fetch did not fail earlier, for
        // instance in the handshake.
        EXPECT_TRUE(dripping_started_.load()) << url;
        EXPECT_TRUE(dripping_.load()) << url;
    }
}

TEST_F(PreviewServer, AServerThatNeverAnswersTimesOut) {
    // The answer would come, but only after the request's time-out.
    options_.request_timeout = std::chrono::milliseconds(300);
    EXPECT_FALSE(fetch_link_preview("https://cards.example.org/slow", options_).has_value());
}
