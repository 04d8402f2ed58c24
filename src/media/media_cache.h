#pragma once
// The per-session cache of decoded media images, by the request actually made and a size bucket.
// Views ask while they draw and never wait: a miss starts a fetch and returns nothing; when the fetch
// ends the cache records the outcome and asks for a redraw.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include <QCoroTask>
#include <QObject>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/runtime.h"
#include "media/image_decode.h"
#include "media/media_ref.h"
#include "media/media_tokens.h"

namespace kivo::media {

struct ThumbnailFormat {
    std::string method = "scale";
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool animated = false;
    bool operator==(const ThumbnailFormat&) const = default;
};

struct MediaRequest {
    MediaSource source;
    std::optional<ThumbnailFormat> thumbnail;  // nothing: the whole file
    bool use_local_store = true;
    bool operator==(const MediaRequest&) const = default;
};

// The session's media download, run on the client thread.
using MediaLoader = std::function<QCoro::Task<Result<std::string>>(MediaRequest)>;

std::uint32_t size_bucket(double size, double scale_factor);
MediaRequest choose_media_request(const MediaRef& media, std::uint32_t bucket);
// Names what is fetched: the requested source (a thumbnail's own when one is used), for an encrypted
// file its hash, key and iv as well, and the bucket, each field length-prefixed. One sender cannot
// plant a picture (or a failure) under another's media.
std::string media_cache_key(const MediaRequest& request, std::uint32_t bucket);

class MediaCache : public QObject {
    Q_OBJECT
public:
    static constexpr std::uint64_t kMaxLoadedBytes = 268'435'456;

    // Told once whether the picture came: the image, or nothing when it failed (for now or for good).
    using ImageWait = std::function<void(std::optional<SharedImage>)>;

    MediaCache(MediaLoader loader, Runtime runtime);
    // Waits still pending are told that nothing comes.
    ~MediaCache() override;
    MediaCache(const MediaCache&) = delete;
    MediaCache& operator=(const MediaCache&) = delete;

    // The session's cache; replacing it drops every image of the previous session, and results that
    // arrive for the old cache afterwards are thrown away.
    static void install(std::shared_ptr<MediaCache> cache);
    static std::shared_ptr<MediaCache> current();

    // Called while drawing: the image when loaded; otherwise starts a fetch when none runs and returns nothing.
    static std::optional<SharedImage> image(const MediaRef& media, double size, double scale_factor);
    std::optional<SharedImage> lookup(const MediaRef& media, double size, double scale_factor);
    // The picture of `media` in a size bucket for someone who waits for it: `done` runs at once when
    // the entry is loaded or has failed, else when its own fetch ends (no other entry wakes it).
    // Returns the id that drops the wait, 0 when `done` already ran.
    std::uint64_t request(const MediaRef& media, std::uint32_t bucket, ImageWait done);
    void cancel_wait(std::uint64_t id);
    std::size_t waiting() const { return wait_keys_.size(); }

    // The session's names for media references in image addresses.
    MediaTokens& tokens() { return tokens_; }

    // Sync runs again: failures that a broken connection or a server error caused are tried again.
    void retry_transient_failures();

    std::uint64_t loaded_bytes() const { return loaded_bytes_; }
    std::size_t size() const { return entries_.size(); }
    bool contains(const std::string& key) const { return entries_.contains(key); }
    bool loading(const std::string& key) const {
        const auto it = entries_.find(key);
        return it != entries_.end() && std::holds_alternative<Loading>(it->second);
    }
    const Runtime& runtime() const { return runtime_; }
    const MediaLoader& loader() const { return loader_; }

signals:
    // Every window should draw again.
    void changed();

private:
    struct Loading {};
    struct Loaded {
        SharedImage image;
    };
    struct Failed {
        bool final = true;
        std::chrono::steady_clock::time_point retry_at{};
        int attempts = 0;
    };
    using Entry = std::variant<Loading, Loaded, Failed>;

    struct Wait {
        std::uint64_t id;
        ImageWait done;
    };

    std::optional<SharedImage> lookup_bucket(const MediaRef& media, std::uint32_t bucket, std::string& key);
    void start(const std::string& key, MediaRequest request, std::uint32_t bucket, int attempts);
    void record(const std::string& key, Result<SharedImage> outcome, int attempts);
    void wake(const std::string& key, const std::optional<SharedImage>& image);

    MediaLoader loader_;
    Runtime runtime_;
    std::unordered_map<std::string, Entry> entries_;
    std::deque<std::string> load_order_;
    std::uint64_t loaded_bytes_ = 0;
    std::unordered_multimap<std::string, Wait> waits_;
    std::unordered_map<std::uint64_t, std::string> wait_keys_;
    std::uint64_t next_wait_ = 1;
    MediaTokens tokens_;
};

}  // namespace kivo::media
