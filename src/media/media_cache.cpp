/*
 * Keeps decoded pictures in memory by file and pixel size, and fetches missing ones in the
 * background. image, lookup and request all end in lookup_bucket, which answers from the entries
 * or calls start; start runs the loader, then the decoder, and record stores the outcome, drops
 * old pictures, wakes the waits and emits changed. An entry goes from Loading to Loaded or Failed,
 * and a failed one returns to Loading only through a later lookup, as no timer runs here. A caller
 * can watch changed and look again, or leave a callback through request.
 */
#include "media/media_cache.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "core/result_task.h"
#include "core/view_task.h"
#include "matrix/core/error.h"

namespace kivo::media {
namespace {

std::shared_ptr<MediaCache>& global() {
    static std::shared_ptr<MediaCache> cache;
    return cache;
}

std::uint64_t image_bytes(const SharedImage& image) {
    if (!image || image->isNull()) return 0;
    return static_cast<std::uint64_t>(image->width()) * static_cast<std::uint64_t>(image->height()) * 4;
}

// A broken connection or a failing server is worth another try; a refusal (4xx) or a picture that
// does not decode is not.
bool worth_retrying(const Error& e) {
    if (mx::is_transient(e)) return true;
    // When the error carries an HTTP status, that alone decides from here: 503 is tried again, 404
    // is not, and the kind is not consulted.
    if (const auto* http = mx::http_of(e)) return http->status >= 500;
    const auto kind = mx::kind_of(e);
    return kind == mx::ErrorKind::Network || kind == mx::ErrorKind::Timeout;
}

std::chrono::seconds back_off(int attempts) {
    // attempts counts the failures before this one, so the first pause uses step 0. The cap gives
    // 5 * 128 = 640 s and keeps the shift small.
    const int step = std::min(attempts, 7);
    return std::chrono::seconds(5) * (1 << step);  // 5 s, 10 s, ... about 10 minutes at most
}

}  // namespace

std::uint32_t size_bucket(double size, double scale_factor) {
    // Rounds up to a bucket so that near sizes share one entry: 40 at scale 2 is 80 and gives 128.
    // Zero and negative sizes give 64, anything over 2048 gives 4096.
    const double x = size * scale_factor;
    if (!(x == x)) return 4096;  // not a number
    for (std::uint32_t bucket : {64u, 128u, 256u, 512u, 1024u, 2048u}) {
        if (x <= bucket) return bucket;
    }
    return 4096;
}

MediaRequest choose_media_request(const MediaRef& media, std::uint32_t bucket) {
    if (bucket <= 1024 && media.thumbnail) return {*media.thumbnail, std::nullopt, true};
    // A server cannot scale a file it holds only encrypted, so that is fetched whole, as is any
    // source above 1024. A plain file at 128 is asked for as a 128 by 128 thumbnail.
    if (media.source.encrypted_file || bucket > 1024) return {media.source, std::nullopt, true};
    return {media.source, ThumbnailFormat{"scale", bucket, bucket, false}, true};
}

namespace {

// Length-prefixed, so no text of one field can pass for another field or kind.
void append_field(std::string& key, std::string_view field) {
    key += std::to_string(field.size());
    key += ':';
    key += field;
}

std::string_view string_at(const nlohmann::ordered_json& j, std::initializer_list<const char*> path) {
    const nlohmann::ordered_json* at = &j;
    for (const char* name : path) {
        if (!at->is_object()) return {};
        const auto it = at->find(name);
        if (it == at->end()) return {};
        at = &*it;
    }
    return at->is_string() ? std::string_view(at->get_ref<const std::string&>()) : std::string_view();
}

}  // namespace

// The bucket is part of the key since the same file is decoded to a different size for each: a
// plain uri abc at 128 gives p3:abc128.
std::string media_cache_key(const MediaRequest& request, std::uint32_t bucket) {
    std::string key;
    if (const auto& file = request.source.encrypted_file) {
        // Hash, key and iv: an event that names another's file with a wrong key must not share
        // (or spoil) the entry of the right one.
        key += 'e';
        append_field(key, request.source.uri);
        append_field(key, string_at(*file, {"hashes", "sha256"}));
        append_field(key, string_at(*file, {"key", "k"}));
        append_field(key, string_at(*file, {"iv"}));
    } else {
        key += 'p';
        append_field(key, request.source.uri);
    }
    key += std::to_string(bucket);
    return key;
}

MediaCache::MediaCache(MediaLoader loader, Runtime runtime)
    : loader_(std::move(loader)), runtime_(std::move(runtime)) {}

MediaCache::~MediaCache() {
    // Moved out before the calls, so the loop does not walk a member that a callback could reach.
    // Each pending wait is answered with nullopt instead of being dropped silently.
    auto waits = std::move(waits_);
    wait_keys_.clear();
    for (auto& [key, wait] : waits) wait.done(std::nullopt);
}

void MediaCache::install(std::shared_ptr<MediaCache> cache) { global() = std::move(cache); }

std::shared_ptr<MediaCache> MediaCache::current() { return global(); }

std::optional<SharedImage> MediaCache::image(const MediaRef& media, double size, double scale_factor) {
    const auto cache = current();
    if (!cache) return std::nullopt;
    return cache->lookup(media, size, scale_factor);
}

std::optional<SharedImage> MediaCache::lookup(const MediaRef& media, double size, double scale_factor) {
    std::string key;
    return lookup_bucket(media, size_bucket(size, scale_factor), key);
}

std::uint64_t MediaCache::request(const MediaRef& media, std::uint32_t bucket, ImageWait done) {
    std::string key;
    auto image = lookup_bucket(media, bucket, key);
    if (!image) {
        // A fetch can end inside the call that started it: look at the entry again.
        const auto it = entries_.find(key);
        if (it != entries_.end() && std::holds_alternative<Loading>(it->second)) {
            const std::uint64_t id = next_wait_++;
            // key is copied here and moved only on the next line; in the other order the wait
            // would be filed under a moved-from key.
            waits_.emplace(key, Wait{id, std::move(done)});
            wait_keys_.emplace(id, std::move(key));
            return id;
        }
        if (it != entries_.end()) {
            if (const auto* loaded = std::get_if<Loaded>(&it->second)) image = loaded->image;
        }
    }
    done(std::move(image));  // loaded, or failed and not tried again yet
    return 0;
}

void MediaCache::cancel_wait(std::uint64_t id) {
    const auto k = wait_keys_.find(id);
    if (k == wait_keys_.end()) return;
    auto [first, last] = waits_.equal_range(k->second);
    for (auto it = first; it != last; ++it) {
        // Several waits can share a key, so the id picks the one to drop; its callback goes with
        // it and is not called.
        if (it->second.id == id) {
            waits_.erase(it);
            break;
        }
    }
    wait_keys_.erase(k);
}

void MediaCache::wake(const std::string& key, const std::optional<SharedImage>& image) {
    // Taken out first: a wait may ask the cache again from inside its callback.
    std::vector<ImageWait> woken;
    auto [first, last] = waits_.equal_range(key);
    for (auto it = first; it != last; ++it) {
        wait_keys_.erase(it->second.id);
        woken.push_back(std::move(it->second.done));
    }
    waits_.erase(key);
    for (auto& done : woken) done(image);
}

std::optional<SharedImage> MediaCache::lookup_bucket(const MediaRef& media, std::uint32_t bucket, std::string& key) {
    MediaRequest request = choose_media_request(media, bucket);
    key = media_cache_key(request, bucket);
    int attempts = 0;
    if (const auto it = entries_.find(key); it != entries_.end()) {
        if (const auto* loaded = std::get_if<Loaded>(&it->second)) return loaded->image;
        const auto* failed = std::get_if<Failed>(&it->second);
        // No new fetch while one is running, after a final failure, or before the retry time.
        // Otherwise the earlier count is passed on to start, so that a further failure lengthens
        // the pause.
        if (!failed || failed->final || std::chrono::steady_clock::now() < failed->retry_at) return std::nullopt;
        attempts = failed->attempts;
    }
    start(key, std::move(request), bucket, attempts);
    return std::nullopt;
}

void MediaCache::start(const std::string& key, MediaRequest request, std::uint32_t bucket, int attempts) {
    // Written before the task begins: repeated lookups then find Loading and start no second
    // fetch, and a task that ends at once overwrites this entry, not the reverse.
    entries_.insert_or_assign(key, Loading{});
    MediaLoader loader = loader_;
    Runtime runtime = runtime_;
    kivo::view_task(this, [this, key, request, bucket, attempts, loader, runtime]() -> kivo::ViewCoroutine {
        Result<SharedImage> outcome = std::unexpected(Error("cancelled"));
        try {
            auto load = [loader, request]() { return loader(request); };
            auto fetched = runtime.spawn(std::move(load));
            Result<std::string> bytes = co_await std::move(fetched);
            if (!bytes) {
                outcome = std::unexpected(bytes.error());
            } else {
                auto decode = [data = std::move(*bytes), bucket] {
                    return kivo::media::decode_and_fit_image(data, bucket);
                };
                auto decoded = runtime.spawn_blocking(std::move(decode));
                outcome = co_await std::move(decoded);
            }
        } catch (const std::exception& e) {
            // Not catch (...): a dropped view task unwinds with an exception of its own.
            outcome = std::unexpected(Error(std::string("fetch ended abnormally: ") + e.what()));
        }
        record(key, std::move(outcome), attempts);
    });
}

void MediaCache::record(const std::string& key, Result<SharedImage> outcome, int attempts) {
    std::optional<SharedImage> settled;
    if (!outcome) {
        kivo::log::get("kivo::media")->debug("картинка не загрузилась: {}", outcome.error().display());
        Failed failed;
        failed.final = !worth_retrying(outcome.error());
        failed.attempts = attempts + 1;
        failed.retry_at = std::chrono::steady_clock::now() + back_off(attempts);
        entries_.insert_or_assign(key, failed);
    } else {
        SharedImage image = std::move(*outcome);
        loaded_bytes_ += image_bytes(image);
        settled = image;
        entries_.insert_or_assign(key, Loaded{std::move(image)});
        load_order_.push_back(key);
        // Drops in order of loading, not of last use, since lookups do not touch load_order_. The
        // newest picture can go too if it alone exceeds the limit; settled still holds it for the
        // waits.
        while (loaded_bytes_ > kMaxLoadedBytes && !load_order_.empty()) {
            const std::string oldest = std::move(load_order_.front());
            load_order_.pop_front();
            const auto it = entries_.find(oldest);
            if (it == entries_.end()) continue;
            if (const auto* loaded = std::get_if<Loaded>(&it->second)) {
                loaded_bytes_ -= std::min(loaded_bytes_, image_bytes(loaded->image));
            }
            entries_.erase(it);
        }
    }
    // Comes after the entry is stored, so a callback that asks for the same picture again no
    // longer finds Loading.
    wake(key, settled);
    emit changed();
}

void MediaCache::retry_transient_failures() {
    bool any = false;
    for (auto& [key, entry] : entries_) {
        if (auto* failed = std::get_if<Failed>(&entry); failed && !failed->final) {
            // A time point in the past lets the next lookup fetch at once. attempts stays, so
            // another failure does not begin again at 5 s.
            failed->retry_at = std::chrono::steady_clock::time_point{};
            any = true;
        }
    }
    // Emitted after the loop because an observer may look up a picture at once, and start then
    // changes entries_.
    if (any) emit changed();
}

}  // namespace kivo::media
