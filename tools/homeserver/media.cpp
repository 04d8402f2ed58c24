// Media repository: upload, download and thumbnails on the authenticated and the legacy paths.
#include "server.h"

#include <QBuffer>
#include <QImage>

namespace hs {

namespace {

// Matches by prefix, so "text/plain; charset=utf-8" counts as text too. Other types, and an empty
// one, are sent as attachments.
bool shown_inline(const std::string& type) {
  for (const char* prefix : {"image/", "audio/", "video/"})
    if (type.rfind(prefix, 0) == 0) return true;
  return type.rfind("text/plain", 0) == 0;
}

// Keeps letters, digits and "-_.~" and writes each other byte as two hex digits: a space (0x20)
// becomes "%20". The loop variable is unsigned so that bytes from 0x80 up give a valid index after
// the shift.
std::string percent_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 15]);
    }
  }
  return out;
}

// Media is looked up on our own server name only; for the legacy paths `legacy` applies the freeze.
const Media& find_media(Ctx& c, bool legacy) {
  if (c.p("serverName") != c.m.server_name) fail(404, "M_NOT_FOUND", "Media not found.");
  auto it = c.m.media.find(c.p("mediaId"));
  if (it == c.m.media.end()) fail(404, "M_NOT_FOUND", "Media not found.");
  // The freeze hides only media uploaded after the start, with the same reply as for an id that
  // does not exist.
  if (legacy && c.srv.options().freeze_legacy_media && it->second.uploaded_after_start)
    fail(404, "M_NOT_FOUND", "Media not found.");
  return it->second;
}

Reply download(Ctx& c, bool legacy) {
  const Media& media = find_media(c, legacy);
  // A file name in the path takes precedence over the one stored at upload.
  std::string name = c.params.contains("fileName") ? c.p("fileName") : media.filename;
  Reply r;
  r.raw = media.bytes;
  r.content_type = media.content_type.empty() ? "application/octet-stream" : media.content_type;
  std::string disposition = shown_inline(media.content_type) ? "inline" : "attachment";
  if (!name.empty()) disposition += "; filename*=utf-8''" + percent_encode(name);
  r.headers = {{"Content-Disposition", disposition}, {"Content-Security-Policy", "sandbox"}};
  return r;
}

int dimension(const Ctx& c, const char* name) {
  try {
    // A missing parameter becomes "", on which stoi throws just as it does on text or a number too
    // large. These cases, zero and negatives all end at the error below, while 5000 is cut to
    // 4096.
    int v = std::stoi(c.q(name).value_or(""));
    if (v > 0) return std::min(v, 4096);
  } catch (...) {
  }
  // Stays outside the try block, whose catch-all would swallow an exception thrown there.
  fail(400, "M_INVALID_PARAM", std::string("Invalid ") + name + ".");
}

Reply thumbnail(Ctx& c, bool legacy) {
  int w = dimension(c, "width"), h = dimension(c, "height");
  bool crop = c.q("method").value_or("scale") == "crop";
  // The bytes are copied while the lock is still held, because the stored media must not be read
  // after the unlock below.
  std::string bytes = find_media(c, legacy).bytes;
  // Scaling needs no model state: let other requests run meanwhile.
  c.lock.unlock();
  QImage img = QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()));
  if (img.isNull()) fail(400, "M_UNKNOWN", "The media is not an image.");
  QImage out;
  if (crop) {
    // The box never exceeds the image, so cropping does not enlarge. An 800x600 image asked for at
    // 100x100 is scaled to 133x100 to cover the box, then cut from x = 16.
    QSize box(std::min(w, img.width()), std::min(h, img.height()));
    QImage cover = img.scaled(box, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    out = cover.copy((cover.width() - box.width()) / 2, (cover.height() - box.height()) / 2, box.width(), box.height());
  } else if (w >= img.width() && h >= img.height()) {
    // An image that already fits both limits keeps its size. Otherwise it shrinks with its
    // proportions kept: 800x600 into 400x400 gives 400x300.
    out = img;
  } else {
    out = img.scaled(w, h, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  // The result is encoded as PNG whatever the source format was.
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  out.save(&buffer, "PNG");
  Reply r;
  r.raw = std::string(png.constData(), static_cast<size_t>(png.size()));
  r.content_type = "image/png";
  return r;
}

}  // namespace

void register_media(Server& s) {
  // Reports the same limit that the upload handler enforces.
  auto config = [](Ctx& c) { return Reply{200, {{"m.upload.size", c.srv.options().max_upload_bytes}}}; };
  s.route("GET", "/_matrix/media/v3/config", true, config);
  s.route("GET", "/_matrix/client/v1/media/config", true, config);

  s.route("POST", "/_matrix/media/v3/upload", true, [](Ctx& c) {
    if (c.raw_body().size() > c.srv.options().max_upload_bytes)
      fail(413, "M_TOO_LARGE", "Upload is larger than the server allows.");
    std::string id;
    // Draws again until the id is free, since storing under a taken id would replace that media.
    do id = random_alnum(24);
    while (c.m.media.contains(id));
    std::string type = c.header("Content-Type");
    c.m.media[id] = Media{type, c.q("filename").value_or(""), c.raw_body(), true};
    return Reply{200, {{"content_uri", "mxc://" + c.m.server_name + "/" + id}}};
  });

  const std::string v1 = "/_matrix/client/v1/media", legacy = "/_matrix/media/v3";
  for (bool is_legacy : {false, true}) {
    const std::string& base = is_legacy ? legacy : v1;
    // The flag is captured by value because the handler runs after this loop variable is gone.
    auto dl = [is_legacy](Ctx& c) { return download(c, is_legacy); };
    s.route("GET", base + "/download/{serverName}/{mediaId}", !is_legacy, dl);
    s.route("GET", base + "/download/{serverName}/{mediaId}/{fileName}", !is_legacy, dl);
    s.route("GET", base + "/thumbnail/{serverName}/{mediaId}", !is_legacy,
            [is_legacy](Ctx& c) { return thumbnail(c, is_legacy); });
  }
}

}  // namespace hs
