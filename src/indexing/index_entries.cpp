/*
 * Turns timeline messages into flat records for the search index. A batch of list edits is walked
 * in order, the message entries are picked out, and each goes through one mapping that copies
 * sender and time, then chooses the content category and text fields by message kind. The mapping
 * reads only its argument and keeps no state between calls.
 */
#include "indexing/index_entries.h"

#include <type_traits>
#include <variant>

namespace kivo::indexing {

namespace {

std::optional<std::string> caption_of(const std::optional<content::SharedString>& caption) {
    if (!caption) return std::nullopt;
    return std::string(caption->view());
}

}  // namespace

search::IndexEntry index_entry_of(const content::MessageEntry& message) {
    search::IndexEntry entry;
    if (message.event_id) entry.event_id = std::string(message.event_id->view());
    entry.sender_id = std::string(message.sender_id.view());
    entry.sender_name = std::string(message.sender_name.view());
    entry.ts = static_cast<std::int64_t>(message.timestamp);
    using C = content::MessageContent;
    // The decay strips const and the reference from the visited type; without it no is_same test
    // would match and every message would end up as unsupported.
    std::visit(
        [&](const auto& kind) {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, C::Text> || std::is_same_v<K, C::Emote> || std::is_same_v<K, C::Notice>) {
                entry.content = search::EntryContent::text;
                // A message without a body keeps the entry's default body but is still categorised
                // as text.
                if (kind.body) entry.body = kind.body->text;
            } else if constexpr (std::is_same_v<K, C::Image> || std::is_same_v<K, C::Video>) {
                constexpr bool image = std::is_same_v<K, C::Image>;
                // Both arms of this run-time choice are compiled for videos too, so the media type
                // of a video also needs is_sticker, though its value is not used there.
                entry.content = image ? (kind.media.is_sticker ? search::EntryContent::sticker
                                                               : search::EntryContent::image)
                                      : search::EntryContent::video;
                entry.caption = caption_of(kind.media.caption);
                entry.file_name = std::string(kind.media.name.view());
            } else if constexpr (std::is_same_v<K, C::File>) {
                entry.content = search::EntryContent::file;
                entry.caption = caption_of(kind.file.caption);
                entry.file_name = std::string(kind.file.name.view());
            } else if constexpr (std::is_same_v<K, C::Audio>) {
                entry.content = search::EntryContent::audio;
                entry.caption = caption_of(kind.audio.caption);
                entry.file_name = std::string(kind.audio.name.view());
            } else if constexpr (std::is_same_v<K, C::Location>) {
                entry.body = std::string(kind.text.view());
                // A live location is told from a fixed one by its text alone: a text equal to
                // kLiveLocationText gives live_location, any other gives location. Whatever fills
                // that text must keep using the same constant.
                entry.content = entry.body == search::kLiveLocationText ? search::EntryContent::live_location
                                                                        : search::EntryContent::location;
            } else if constexpr (std::is_same_v<K, C::Poll>) {
                entry.content = search::EntryContent::poll;
                entry.body = kind.poll.question;
            } else if constexpr (std::is_same_v<K, C::Redacted>) {
                // Id, sender and time are already filled above; body, caption and file name keep
                // their defaults, as in the two branches below.
                entry.content = search::EntryContent::redacted;
            } else if constexpr (std::is_same_v<K, C::Undecryptable>) {
                entry.content = search::EntryContent::undecryptable;
            } else {
                entry.content = search::EntryContent::unsupported;
            }
        },
        message.content.kind);
    return entry;
}

std::vector<search::IndexEntry> message_index_entries(
    const std::vector<content::ListSplice<content::TimelineEntry>>& edits) {
    std::vector<search::IndexEntry> out;
    auto take = [&](const std::vector<content::TimelineEntry>& entries) {
        for (const auto& e : entries)
            if (const auto* m = std::get_if<content::TimelineEntry::Message>(&e.kind); m && m->entry)
                out.push_back(index_entry_of(*m->entry));
    };
    // The generic lambda needs an `entries` member in every edit alternative. A message that
    // occurs in two edits is returned twice, since nothing is merged here.
    for (const auto& edit : edits) std::visit([&](const auto& e) { take(e.entries); }, edit.edit);
    return out;
}

}  // namespace kivo::indexing
