// Media on the authenticated and the legacy paths, with the switches that hide one or the other.
#include "client.h"

#include <QBuffer>
#include <QImage>
#include <QTcpSocket>

namespace hs_test {
namespace {

QByteArray image(int w, int h, const char* format = "PNG") {
  QImage img(w, h, QImage::Format_RGB32);
  // A new QImage has uninitialised pixels, so it is filled before it is encoded. The pixel format
  // has no alpha channel, which suits JPEG as well as PNG.
  img.fill(Qt::red);
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, format);
  return bytes;
}

std::string upload(TestHomeserver& server, const RegisteredUser& u, const QByteArray& bytes, const std::string& type,
                   const std::string& name) {
  HttpAnswer a = server.request_raw("POST", "/_matrix/media/v3/upload?filename=" + encode_segment(name), bytes, type,
                                    u.access_token);
  // EXPECT and not ASSERT, since the fatal form works only in functions that return void.
  EXPECT_EQ(a.status, 200) << a.raw.toStdString();
  std::string uri = a.body.value("content_uri", "");
  return uri.substr(std::string("mxc://").size());  // server/media id
}

struct MediaMode {
  const char* name;
  QStringList args;
  // Also decides whether /versions must advertise v1.11, the version of the specification that
  // brought authenticated media.
  bool v1_available;
  // Concerns media uploaded after the start of the server, the only kind this test makes.
  bool legacy_serves_new_uploads;
};

// Not based on ServerTest, because each mode needs a server started with its own arguments; the
// test body creates and starts it.
class homeserver_media : public testing::TestWithParam<MediaMode> {};

TEST_P(homeserver_media, downloads_follow_the_server_switches) {
  const MediaMode& mode = GetParam();
  TestHomeserver server(mode.args);
  ASSERT_TRUE(server.start()) << server.error();
  RegisteredUser alice = server.register_user("alice", "pw");
  std::string id = upload(server, alice, "hello", "text/plain", "привет.txt");

  HttpAnswer v1 = server.request("GET", "/_matrix/client/v1/media/download/" + id, nullptr, alice.access_token);
  HttpAnswer v1_anon = server.request("GET", "/_matrix/client/v1/media/download/" + id);
  HttpAnswer legacy = server.request("GET", "/_matrix/media/v3/download/" + id);
  HttpAnswer versions = server.request("GET", "/_matrix/client/versions");
  // Clients pick the download path by the advertised versions, so the claim and the path must
  // appear and vanish together. The array is searched as text to avoid a loop.
  bool advertises_v1_11 = versions.body["versions"].dump().find("v1.11") != std::string::npos;
  EXPECT_EQ(advertises_v1_11, mode.v1_available) << mode.name;

  if (mode.v1_available) {
    EXPECT_EQ(v1.status, 200) << mode.name;
    EXPECT_EQ(v1.raw, "hello");
    EXPECT_EQ(v1.headers["content-type"], "text/plain");
    // rfind with position 0 tests for a prefix: it gives 0 when the value starts with "inline",
    // whatever file name follows.
    EXPECT_EQ(v1.headers["content-disposition"].rfind("inline", 0), 0u) << v1.headers["content-disposition"];
    EXPECT_EQ(v1.headers["content-security-policy"], "sandbox");
    EXPECT_EQ(v1_anon.status, 401);
    EXPECT_EQ(v1_anon.body["errcode"], "M_MISSING_TOKEN");
  } else {
    EXPECT_EQ(v1.status, 404) << mode.name;
    // The error code tells a path that is switched off, M_UNRECOGNIZED, from one that exists but
    // does not have the media, M_NOT_FOUND, as with frozen legacy media below. Both come with
    // status 404.
    EXPECT_EQ(v1.body["errcode"], "M_UNRECOGNIZED");
  }
  if (mode.legacy_serves_new_uploads) {
    EXPECT_EQ(legacy.status, 200) << mode.name;
    EXPECT_EQ(legacy.raw, "hello");
  } else {
    EXPECT_EQ(legacy.status, 404) << mode.name;
    EXPECT_EQ(legacy.body["errcode"], "M_NOT_FOUND");
  }
  // Keeps the media id but swaps the server name in front of it. The id alone must not be enough
  // to find the local file.
  HttpAnswer other_server = server.request("GET",
                                           "/_matrix/media/v3/download/elsewhere.org/" + id.substr(id.find('/') + 1));
  EXPECT_EQ(other_server.status, 404);
}

INSTANTIATE_TEST_SUITE_P(modes, homeserver_media,
                         testing::Values(MediaMode{"both", {}, true, true},
                                         MediaMode{"no auth media", {"--no-auth-media"}, false, true},
                                         MediaMode{"frozen legacy", {"--freeze-legacy-media"}, true, false}),
                         [](const auto& info) {
                           // GoogleTest does not accept spaces in the names of parameterised
                           // tests, so "no auth media" becomes "no_auth_media". The names must
                           // also stay unique after the replacement.
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), ' ', '_');
                           return n;
                         });

class homeserver_thumbnails : public ServerTest {};

TEST_F(homeserver_thumbnails, images_are_scaled_or_cropped_never_enlarged) {
  RegisteredUser alice = server.register_user("alice", "pw");
  std::string id = upload(server, alice, image(200, 100), "image/png", "wide.png");
  struct Case {
    std::string query;
    QSize size;
  };
  // From 200x100, scale fits the picture inside the box: the smaller factor, 50/200, gives 50x25.
  // Crop fills the box: the larger factor, 50/100, gives 100x50, cut to 50x50. For 800x800 both
  // would have to enlarge, so the original size is returned.
  const std::vector<Case> cases = {
      {"width=50&height=50&method=scale", {50, 25}},
      {"width=50&height=50&method=crop", {50, 50}},
      {"width=800&height=800&method=scale", {200, 100}},
      {"width=800&height=800&method=crop", {200, 100}},
  };
  for (const auto& c : cases) {
    HttpAnswer a = server.request("GET", "/_matrix/client/v1/media/thumbnail/" + id + "?" + c.query, nullptr,
                                  alice.access_token);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.headers["content-type"], "image/png");
    // The answer is decoded again, so the real pixels are measured and not what a header claims.
    EXPECT_EQ(QImage::fromData(a.raw).size(), c.size) << c.query;
  }
  // Photos come as JPEG: the server reads them through Qt's image plugins.
  std::string photo = upload(server, alice, image(64, 64, "JPG"), "image/jpeg", "photo.jpg");
  HttpAnswer thumb = server.request("GET", "/_matrix/client/v1/media/thumbnail/" + photo + "?width=32&height=32",
                                    nullptr, alice.access_token);
  ASSERT_EQ(thumb.status, 200) << thumb.raw.toStdString();
  EXPECT_EQ(QImage::fromData(thumb.raw).size(), QSize(32, 32));

  std::string text = upload(server, alice, "not an image", "text/plain", "a.txt");
  // The upload itself is accepted, since any type may be stored; only the request for a thumbnail
  // of it fails.
  HttpAnswer bad = server.request("GET", "/_matrix/media/v3/thumbnail/" + text + "?width=10&height=10");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["errcode"], "M_UNKNOWN");
}

}  // namespace
}  // namespace hs_test

namespace hs_test {
namespace {

class homeserver_media_limits : public ServerTest {
 public:
  // One MiB is 1024 * 1024 = 1048576 bytes, the figure the test expects from the config endpoint.
  homeserver_media_limits() : ServerTest({"--max-upload-mib", "1"}) {}
};

// The whole answer of one GET over a plain socket, as it arrived before the server closed.
QByteArray raw_get(const QUrl& base, const std::string& path, const std::string& token) {
  QTcpSocket socket;
  // The URL must name its port: QUrl::port() returns -1 when there is none.
  socket.connectToHost(base.host(), static_cast<quint16>(base.port()));
  EXPECT_TRUE(socket.waitForConnected(5000));
  // "Connection: close" asks the server to hang up after the answer, which is what ends the read
  // loop.
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + base.host().toStdString() +
                        "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
  socket.write(request.data(), static_cast<qint64>(request.size()));
  QByteArray answer;
  while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000)) answer += socket.readAll();
  // Bytes that arrived together with the close are still buffered when the loop sees the socket
  // disconnected, so they are collected here.
  answer += socket.readAll();
  return answer;
}

TEST_F(homeserver_media_limits, uploads_follow_the_limit_and_a_cut_answer_stops_mid_body) {
  RegisteredUser alice = server.register_user("alice", "pw");
  EXPECT_EQ(get("/_matrix/client/v1/media/config", alice).body["m.upload.size"], 1048576);
  // One byte over the limit, so the check fails if the limit is off by a little.
  QByteArray too_big(1048577, 'x');
  HttpAnswer refused = server.request_raw("POST", "/_matrix/media/v3/upload", too_big, "application/octet-stream",
                                          alice.access_token);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body["errcode"], "M_TOO_LARGE");

  QByteArray file(100000, 'y');
  std::string id = upload(server, alice, file, "application/octet-stream", "f.bin");
  // Set after the upload and limited to the download path, so that only the next download is cut.
  ASSERT_EQ(server
                .request("POST", "/_test/fail",
                         json{{"path_prefix", "/_matrix/client/v1/media/download"}, {"cut_after_bytes", 1000}})
                .status,
            200);
  const std::string path = "/_matrix/client/v1/media/download/" + id;
  // Read over a bare socket because an HTTP client may report a short body as an error instead of
  // showing what arrived.
  QByteArray cut = raw_get(server.base_url(), path, alice.access_token);
  qsizetype head_end = cut.indexOf("\r\n\r\n");
  ASSERT_GT(head_end, 0) << cut.left(200).toStdString();
  // The head still promises the full 100000 bytes while only 1000 follow. That mismatch is how a
  // client can tell that the download was cut.
  EXPECT_TRUE(cut.left(head_end).toLower().contains("content-length: 100000"));
  // The 4 is the blank line "\r\n\r\n" between head and body: with a head of 200 bytes the whole
  // answer has 1204, and 1204 - 200 - 4 = 1000.
  EXPECT_EQ(cut.size() - head_end - 4, 1000);
  // The rule was for one answer only.
  EXPECT_EQ(server.request("GET", path, nullptr, alice.access_token).raw, file);
}

}  // namespace
}  // namespace hs_test
