/*
 * Reads an event's media reference, a JSON string or object, into a typed source and joins it with
 * the optional thumbnail into the reference from which an image URL is built.
 */
#include "ui/room/media_url.h"

#include "ui/components/media_image_provider.h"

namespace kivo::ui::room {

namespace {

// An "mxc://" string, or an encrypted-file object whose "url" names the ciphertext.
std::optional<media::MediaSource> source_of(const content::MediaSource& j) {
    if (j.is_string()) {
        auto uri = j.get<std::string>();
        if (uri.empty()) return std::nullopt;
        return media::MediaSource{std::move(uri), std::nullopt};
    }
    if (j.is_object()) {
        const auto url = j.find("url");
        if (url == j.end() || !url->is_string() || url->get_ref<const std::string&>().empty()) return std::nullopt;
        // The whole object goes along with the URL, so its other fields stay at hand for
        // decrypting the ciphertext.
        return media::MediaSource{url->get<std::string>(), j};
    }
    return std::nullopt;
}

}  // namespace

std::optional<media::MediaRef> media_ref_of(const content::MediaSource& source,
                                            const std::optional<content::MediaSource>& thumbnail) {
    auto main = source_of(source);
    if (!main) return std::nullopt;
    // A thumbnail that cannot be read is dropped and the main source stands alone; an unreadable
    // main source has already ended the call.
    return media::MediaRef{thumbnail ? source_of(*thumbnail) : std::nullopt, std::move(*main)};
}

QString media_image_url(const content::MediaSource& source, const std::optional<content::MediaSource>& thumbnail,
                        MediaImageBucket bucket) {
    const auto ref = media_ref_of(source, thumbnail);
    return ref ? ui::media_image_url(*ref, bucket) : QString();
}

}  // namespace kivo::ui::room
