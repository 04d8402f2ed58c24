/*
 * Loads and edits the signed-in account's own profile, and lists and removes its devices. Profile
 * and device calls go through the client's requests. A new avatar is first decoded, shrunk and
 * re-encoded on a blocking thread, then uploaded. The device list joins the server's rows with a
 * separate cross-signing lookup. Removal may take several calls: each returns either completion or
 * the confirmation still needed, and the caller comes back with that confirmation and its session
 * id, since nothing is kept here between calls.
 */
#include "session/own_account.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QUrl>

#include "core/result_task.h"
#include "core/unicode.h"
#include "matrix/client/account.h"
#include "matrix/client/client.h"
#include "matrix/client/client_ops.h"
#include "matrix/client/recovery.h"
#include "matrix/core/error.h"
#include "matrix/core/json.h"
#include "matrix/crypto/identity.h"

namespace kivo::session {

// Both lookups are best effort: a failed request or an absent value leaves its field at the
// default, and no error is reported. Without a session the result holds at most the name.
QCoro::Task<OwnProfile> load_own_profile(std::shared_ptr<mx::Client> client) {
    OwnProfile out;
    auto name_request = client->account().display_name();
    if (auto name = co_await std::move(name_request); name && *name) out.display_name = **name;
    if (!client->session()) co_return out;
    auto avatar_request = client->account().avatar_url();
    if (auto url = co_await std::move(avatar_request); url && *url) out.avatar_url = **url;
    co_return out;
}

QCoro::Task<Result<void>> set_display_name(std::shared_ptr<mx::Client> client, std::optional<std::string> name) {
    auto setting = client->account().set_display_name(std::move(name));
    co_return co_await std::move(setting);
}

}  // namespace kivo::session

namespace kivo::session {
namespace {

// Lanczos kernel with a window of 3.
double lanczos3(double x) {
    x = std::abs(x);
    // The formula below would be 0/0 at the centre; its limit there is 1.
    if (x < 1e-9) return 1.0;
    if (x >= 3.0) return 0.0;
    const double px = M_PI * x;
    // Goes negative between distances 1 and 2: for x = 1.5 it gives about -0.135. Results can
    // therefore leave the 0 to 255 range and need the clamps in lanczos_shrink.
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// weights[o][k] belongs to source sample first[o] + k. The rows differ in length, because windows
// are cut off at the borders.
struct Taps {
    std::vector<int> first;  // first source index per output index
    std::vector<std::vector<float>> weights;
};

// Weights of a one-dimensional Lanczos-3 shrink from `from` to `to` samples.
Taps taps(int from, int to) {
    // Both sizes must be at least 1. The result depends on sizes alone, so one table serves every
    // row, and another every column.
    Taps t;
    t.first.resize(static_cast<std::size_t>(to));
    t.weights.resize(static_cast<std::size_t>(to));
    const double scale = static_cast<double>(from) / to;
    // When shrinking, the kernel is stretched by the scale so that each source sample still
    // contributes; a fixed width of 3 would skip samples and cause aliasing. From 2048 to 1024 the
    // scale is 2 and the support 6.
    const double support = 3.0 * std::max(scale, 1.0);
    for (int o = 0; o < to; ++o) {
        // Samples sit at half positions. With scale 2, output 0 is centred at 1.0, midway between
        // source samples 0 (at 0.5) and 1 (at 1.5).
        const double centre = (o + 0.5) * scale;
        // The window is cut to the samples that exist. For centre 1.0 and support 6 it would run
        // from -5 to 7 and starts at 0 instead. Rounding outwards may include samples beyond the
        // support; lanczos3 gives those weight 0.
        const int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
        const int hi = std::min(from - 1, static_cast<int>(std::ceil(centre + support)));
        std::vector<float> w;
        double sum = 0;
        for (int i = lo; i <= hi; ++i) {
            const double v = lanczos3((i + 0.5 - centre) / std::max(scale, 1.0));
            w.push_back(static_cast<float>(v));
            sum += v;
        }
        // Makes the weights add up to 1, so a flat colour stays the same, also at the borders
        // where part of the window is missing.
        if (sum != 0)
            for (float& v : w) v = static_cast<float>(v / sum);
        t.first[static_cast<std::size_t>(o)] = lo;
        t.weights[static_cast<std::size_t>(o)] = std::move(w);
    }
    return t;
}

// Separable Lanczos-3 resampling over premultiplied RGBA.
QImage lanczos_shrink(const QImage& source, QSize target) {
    // Weighting premultiplied colour keeps the hidden colour of transparent pixels from bleeding
    // into visible ones. This format also fixes four bytes per pixel in the order R, G, B, A,
    // which the index arithmetic below relies on.
    const QImage src = source.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    const int sw = src.width(), sh = src.height(), tw = target.width(), th = target.height();
    const Taps h = taps(sw, tw);
    const Taps v = taps(sh, th);
    // Holds the horizontal pass: target width by source height, four floats per pixel. Floats keep
    // overshoot and fractions until the vertical pass is done. A 4000x3000 image shrunk to
    // 1024x768 needs 12,288,000 floats, about 49 MB.
    std::vector<float> mid(static_cast<std::size_t>(tw) * static_cast<std::size_t>(sh) * 4);
    for (int y = 0; y < sh; ++y) {
        const uchar* row = src.constScanLine(y);
        for (int x = 0; x < tw; ++x) {
            float acc[4] = {0, 0, 0, 0};
            const auto& w = h.weights[static_cast<std::size_t>(x)];
            const int first = h.first[static_cast<std::size_t>(x)];
            for (std::size_t k = 0; k < w.size(); ++k) {
                const uchar* p = row + 4 * (first + static_cast<int>(k));
                for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
            }
            float* out = &mid[(static_cast<std::size_t>(y) * tw + x) * 4];
            for (int c = 0; c < 4; ++c) out[c] = acc[c];
        }
    }
    QImage result(tw, th, QImage::Format_RGBA8888_Premultiplied);
    for (int y = 0; y < th; ++y) {
        uchar* row = result.scanLine(y);
        const auto& w = v.weights[static_cast<std::size_t>(y)];
        const int first = v.first[static_cast<std::size_t>(y)];
        for (int x = 0; x < tw; ++x) {
            float acc[4] = {0, 0, 0, 0};
            for (std::size_t k = 0; k < w.size(); ++k) {
                // The vertical pass stays in column x and walks down the rows of mid, which are tw
                // pixels wide, not sw.
                const float* p = &mid[(static_cast<std::size_t>(first + static_cast<int>(k)) * tw + x) * 4];
                for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
            }
            // Alpha is settled first because it is the upper limit for the three colours.
            const float alpha = std::clamp(acc[3], 0.0f, 255.0f);
            for (int c = 0; c < 4; ++c) {
                // Premultiplied colour never exceeds its alpha.
                const float limit = c == 3 ? 255.0f : alpha;
                // With alpha 100, a colour that overshot to 104.3 is stored as 100. The clamp must
                // come before the cast, which would wrap values outside 0 to 255.
                row[4 * x + c] = static_cast<uchar>(std::lround(std::clamp(acc[c], 0.0f, limit)));
            }
        }
    }
    return result;
}

using TrustById = std::map<std::string, DeviceTrust, std::less<>>;

// Our devices as our cross-signing sees them, from a fresh keys/query: Verified when our trusted
// master key's self-signing key signed the device's keys. None when this device is not verified
// or anything cannot be looked up.
QCoro::Task<std::optional<TrustById>> own_device_trust(std::shared_ptr<mx::Client> client,
                                                       std::shared_ptr<mx::Recovery> recovery, std::string me) {
    if (!recovery) co_return std::nullopt;
    auto checking = recovery->own_verification_state();
    auto own = co_await std::move(checking);
    if (!own || *own != mx::crypto::OwnVerificationState::Verified) co_return std::nullopt;
    // An empty device array asks for all devices of that user.
    mx::json body{{"device_keys", {{me, mx::json::array()}}}};
    auto endpoint = mx::http::Endpoint::client_v3({"keys", "query"});
    auto querying = client->send_raw(mx::http::Method::Post, std::move(endpoint), std::move(body));
    auto keys = co_await std::move(querying);
    if (!keys) co_return std::nullopt;
    auto member = [&](std::string_view field) -> const mx::json* {
        const mx::json* all = mx::get_object(*keys, field);
        return all ? mx::get_object(*all, me) : nullptr;
    };
    auto identity = mx::crypto::parse_user_identity(me, member("master_keys"), member("self_signing_keys"), nullptr);
    // A master key other than the one we trust: nothing it signed counts.
    if (!identity || !recovery->trusts_own_master(identity->master.public_key)) co_return std::nullopt;
    const mx::json* devices = member("device_keys");
    if (!devices) co_return std::nullopt;
    TrustById out;
    for (const auto& [id, device_keys] : devices->items()) {
        // Keys filed under another id or user are not that device's keys.
        const bool own_entry = device_keys.is_object() && device_keys.value("device_id", mx::json()) == id &&
                               device_keys.value("user_id", mx::json()) == me;
        // A misfiled or unsigned entry is recorded as Unverified, not left out: list_own_devices
        // reads a missing id as UnknownDevice.
        out[id] = own_entry && identity->signs_device(device_keys) ? DeviceTrust::Verified : DeviceTrust::Unverified;
    }
    co_return out;
}

constexpr std::string_view kPasswordStage = "m.login.password";
constexpr std::string_view kSsoStage = "m.login.sso";
constexpr std::string_view kDummyStage = "m.login.dummy";
// Bounds the requests of one delete_device call, even if the server keeps asking for another dummy
// stage.
constexpr std::size_t kMaxUiaRounds = 4;
// next_stage returns views of these constants, as its own list of remaining stages is gone once it
// returns.
constexpr std::string_view kStages[] = {kPasswordStage, kSsoStage, kDummyStage};

bool followable(std::string_view stage) {
    return stage == kPasswordStage || stage == kSsoStage || stage == kDummyStage;
}

// The next stage on a flow whose every remaining stage we can do and that fits what is completed;
// a flow going on with the password wins, as typing it is the quickest for the user.
std::optional<std::string_view> next_stage(const mx::UiaInfo& uia) {
    // Only the stage that comes next decides. With flows {sso} and {password} the first sets best
    // to sso, then the second returns password at once. Without a password stage next, the
    // earliest usable flow is taken.
    std::optional<std::string_view> best;
    for (const auto& flow : uia.flows) {
        const bool fits = std::all_of(uia.completed.begin(), uia.completed.end(), [&](const std::string& done) {
            return std::find(flow.stages.begin(), flow.stages.end(), done) != flow.stages.end();
        });
        const std::vector<std::string> rest = uia.remaining(flow);
        // Skips a flow that lacks a stage already completed, one with nothing left to do, and one
        // with a later stage we could not carry out, so the user is not led into a dead end.
        if (!fits || rest.empty() || !std::all_of(rest.begin(), rest.end(), followable)) continue;
        const auto it = std::find(std::begin(kStages), std::end(kStages), rest.front());
        if (it == std::end(kStages)) continue;
        if (*it == kPasswordStage) return *it;
        if (!best) best = *it;
    }
    return best;
}

// The server took the stage: it lists it as completed and names no error for it.
bool stage_accepted(const Error& error, const mx::UiaInfo& uia, std::string_view stage) {
    // A missing errcode or M_UNKNOWN does not count as a refusal; the completed list then decides.
    // Any other errcode means the stage was refused, even if it is listed.
    if (const auto* http = mx::http_of(error); http && !http->errcode.empty() && http->errcode != "M_UNKNOWN") {
        return false;
    }
    return std::find(uia.completed.begin(), uia.completed.end(), stage) != uia.completed.end();
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

// The session id is percent-encoded byte by byte, so characters such as & or # cannot end the
// query value early.
std::string sso_fallback_url(std::string homeserver, std::string_view session) {
    while (!homeserver.empty() && homeserver.back() == '/') homeserver.pop_back();
    std::string out = homeserver + "/_matrix/client/v3/auth/m.login.sso/fallback/web?session=";
    static const char* hex = "0123456789ABCDEF";
    // The byte must be unsigned: a negative char would give a negative index into hex.
    for (unsigned char c : session) {
        if (is_unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first: '/' is 0x2F and becomes %2F.
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// Format detection, decoding, shrinking and encoding all happen in the calling thread;
// upload_avatar runs this as a blocking job for that reason.
Result<ReencodedImage> reencode_avatar(std::string_view image) {
    // Wraps the caller's bytes without copying, so image must stay alive until the reader is done.
    QByteArray data = QByteArray::fromRawData(image.data(), static_cast<qsizetype>(image.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    // Applies the orientation stored in the picture while reading, so the size check below sees
    // the width and height as displayed.
    reader.setAutoTransform(true);
    if (reader.format().isEmpty()) {
        return std::unexpected(Error(reader.errorString().isEmpty() ? std::string("Unsupported image format")
                                                                    : reader.errorString().toStdString()));
    }
    QImage decoded;
    if (!reader.read(&decoded) || decoded.isNull()) {
        return std::unexpected(Error(reader.errorString().toStdString()).context("Не удалось прочитать изображение"));
    }
    if (decoded.width() > 1024 || decoded.height() > 1024) {
        // The tighter side sets the factor, which keeps the proportions: 4000x3000 gives
        // min(0.256, 0.341) = 0.256 and so 1024x768.
        const double factor = std::min(1024.0 / decoded.width(), 1024.0 / decoded.height());
        // A very thin picture could round to zero: 5000x1 has factor 0.2048 and height 0.2, raised
        // here to 1. The taps function divides by this size.
        const QSize target(std::max(1, static_cast<int>(std::lround(decoded.width() * factor))),
                           std::max(1, static_cast<int>(std::lround(decoded.height() * factor))));
        decoded = lanczos_shrink(decoded, target);
    }
    QByteArray out;
    QBuffer sink(&out);
    sink.open(QIODevice::WriteOnly);
    ReencodedImage result;
    if (decoded.hasAlphaChannel()) {
        if (!decoded.convertToFormat(QImage::Format_RGBA8888).save(&sink, "PNG")) {
            return std::unexpected(Error("PNG encoding failed"));
        }
        result.mime = "image/png";
    } else {
        // JPEG cannot store transparency, so only formats without an alpha channel come here.
        // Quality 75 is on Qt's scale of 0 to 100.
        if (!decoded.convertToFormat(QImage::Format_RGB888).save(&sink, "JPEG", 75)) {
            return std::unexpected(Error("JPEG encoding failed"));
        }
        result.mime = "image/jpeg";
    }
    result.bytes = out.toStdString();
    return result;
}

QCoro::Task<Result<std::optional<std::string>>> upload_avatar(Runtime runtime, std::shared_ptr<mx::Client> client,
                                                              std::optional<std::string> image) {
    // No image means removing the avatar. Success then returns an empty optional, while an upload
    // returns the new URI.
    if (!image) {
        auto clearing = client->account().set_avatar_url(std::nullopt);
        auto cleared = co_await std::move(clearing);
        if (!cleared) co_return std::unexpected(cleared.error());
        co_return std::optional<std::string>();
    }
    // The job owns the bytes, because reencode_avatar only takes a view of them and runs on
    // another thread.
    auto job = [bytes = std::move(*image)] { return reencode_avatar(bytes); };
    auto encoding = runtime.spawn_blocking(std::move(job));
    Result<ReencodedImage> encoded = co_await std::move(encoding);
    if (!encoded) co_return std::unexpected(encoded.error());
    auto uploading = client->account().upload_avatar(encoded->mime, QByteArray::fromStdString(encoded->bytes));
    auto uri = co_await std::move(uploading);
    if (!uri) co_return std::unexpected(uri.error());
    co_return std::optional<std::string>(uri->str());
}

QCoro::Task<Result<std::vector<DeviceEntry>>> list_own_devices(std::shared_ptr<mx::Client> client,
                                                               std::shared_ptr<mx::Recovery> recovery) {
    auto request = client->devices();
    auto devices = co_await std::move(request);
    if (!devices) co_return std::unexpected(devices.error());
    const auto session = client->session();
    if (!session) co_return std::unexpected(Error("нет сессии"));
    // A failed trust lookup does not fail the list: the rows are still returned, marked
    // NotChecked.
    auto looking_up = own_device_trust(client, std::move(recovery), session->user_id.str());
    const std::optional<TrustById> trust = co_await std::move(looking_up);
    std::vector<DeviceEntry> rows;
    for (const auto& d : *devices) {
        DeviceEntry e;
        e.device_id = d.device_id;
        // Zero and negative times count as unknown. Cast to unsigned, -1 would become a huge value
        // and sort as the most recent.
        if (d.last_seen_ts && *d.last_seen_ts > 0) e.last_seen_ms = static_cast<std::uint64_t>(*d.last_seen_ts);
        if (d.display_name) {
            std::string name = kivo::unicode::trim_white_space(*d.display_name);
            if (!name.empty()) e.display_name = std::move(name);
        }
        if (d.last_seen_ip && !d.last_seen_ip->empty() && *d.last_seen_ip != "-") e.last_seen_ip = d.last_seen_ip;
        e.current = d.device_id == session->device_id.str();
        if (!trust) {
            e.trust = DeviceTrust::NotChecked;
        } else if (auto it = trust->find(e.device_id); it != trust->end()) {
            e.trust = it->second;
        } else {
            // The lookup worked, but the key query returned no entry for this device.
            e.trust = DeviceTrust::UnknownDevice;
        }
        rows.push_back(std::move(e));
    }
    // This device comes first, then the most recently seen, then those without a time; ties keep
    // the server's order. Times 100, none and 300 plus the current device end up as current, 300,
    // 100, none.
    std::stable_sort(rows.begin(), rows.end(), [](const DeviceEntry& a, const DeviceEntry& b) {
        if (a.current != b.current) return a.current;
        if (a.last_seen_ms.has_value() != b.last_seen_ms.has_value()) return a.last_seen_ms.has_value();
        if (a.last_seen_ms && b.last_seen_ms) return *a.last_seen_ms > *b.last_seen_ms;
        return false;
    });
    co_return rows;
}

// With neither a password nor a browser confirmation in auth, the first request carries no auth
// data and the server's answer tells what it wants. A later call brings the confirmation together
// with the session id returned before.
QCoro::Task<Result<DeviceRemoval>> delete_device(std::shared_ptr<mx::Client> client, std::string device_id,
                                                 DeviceAuth auth) {
    const auto session = client->session();
    if (!session) co_return std::unexpected(Error("нет сессии"));
    auto id = mx::DeviceId::parse(device_id);
    if (!id) co_return std::unexpected(id.error());
    std::optional<mx::AuthData> data;
    // Stays empty while no stage was sent, which skips the acceptance check below.
    std::string_view sent;  // the stage this request completes
    if (auto* p = std::get_if<device_auth::Password>(&auth)) {
        data = mx::auth::Password{session->user_id.str(), std::move(p->password), p->session};
        sent = kPasswordStage;
    } else if (const auto* b = std::get_if<device_auth::BrowserConfirmed>(&auth)) {
        data = mx::auth::FallbackAcknowledgement{b->session};
        sent = kSsoStage;
    }
    // Each round completes one stage; a dummy stage is done here without asking the user.
    for (std::size_t round = 0; round < kMaxUiaRounds; ++round) {
        // The request takes the password; nothing here keeps a copy past it.
        auto request = client->delete_devices({*id}, std::exchange(data, std::nullopt));
        auto deleted = co_await std::move(request);
        if (deleted) co_return DeviceRemoval{device_removal::Done{}};
        // Points into the error of this round and must not be used after it. An error without auth
        // details is final and ends the call.
        const mx::UiaInfo* uia = mx::uia_of(deleted.error());
        if (!uia) {
            // The server's own message for a standard refusal, else the library's text.
            if (const auto* http = mx::http_of(deleted.error());
                http && http->errcode == "M_FORBIDDEN" && !http->error.empty()) {
                co_return std::unexpected(Error(http->error));
            }
            co_return std::unexpected(deleted.error());
        }
        // Must come before next_stage: after a wrong password the server offers the password stage
        // again, and the user would be asked once more without learning why.
        if (!sent.empty() && !stage_accepted(deleted.error(), *uia, sent)) {
            if (sent == kPasswordStage) co_return std::unexpected(Error("Неверный пароль"));
            if (sent == kSsoStage) co_return std::unexpected(Error("Сервер ещё не получил подтверждение из браузера"));
            break;
        }
        const std::optional<std::string_view> next = next_stage(*uia);
        if (!next) break;
        if (*next == kPasswordStage) co_return DeviceRemoval{device_removal::NeedsPassword{uia->session}};
        if (*next == kSsoStage) {
            // The browser page is tied to the auth session by its id, so without one there is no
            // page to open.
            if (!uia->session) break;
            co_return DeviceRemoval{device_removal::NeedsBrowser{
                sso_fallback_url(client->homeserver().toString().toStdString(), *uia->session), *uia->session}};
        }
        // Prepares the next round. If the server wants only a dummy stage, round 0 ends here,
        // round 1 sends it, and a successful answer returns Done.
        data = mx::auth::Dummy{uia->session};
        sent = kDummyStage;
    }
    // Reached when no flow can be followed, the browser stage has no session id, the dummy stage
    // was not accepted, or all four rounds are used up.
    co_return std::unexpected(Error("Сервер не предлагает способа подтвердить выход, который умеет Kivo"));
}

// True only when both addresses use https with the same host and port and the page carries no user
// info. An address that does not parse strictly gives false.
bool may_open_fallback(std::string_view url, std::string_view homeserver) {
    const QUrl page(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
    const QUrl home(QString::fromUtf8(homeserver.data(), static_cast<qsizetype>(homeserver.size())), QUrl::StrictMode);
    if (!page.isValid() || !home.isValid() || page.host().isEmpty()) return false;
    // The default of 443 makes an address without a port equal to one that names 443. Host names
    // are compared without regard to case.
    return page.scheme() == QLatin1String("https") && home.scheme() == QLatin1String("https") &&
           page.host().compare(home.host(), Qt::CaseInsensitive) == 0 && page.port(443) == home.port(443) &&
           page.userInfo().isEmpty();
}

}  // namespace kivo::session
