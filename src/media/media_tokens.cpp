/*
 * Maps media references to random tokens and back while bounding how many pairs are held. A list
 * in order of use owns the entries, and two hash maps hold iterators into it, by token and by
 * serialized reference. Minting and resolving move an entry to the front and eviction takes from
 * the back, so the list and both maps must change together.
 */
#include "media/media_tokens.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/crypto.h"

namespace kivo::media {
namespace {

// The whole reference, encrypted file included: two files at one URI with other keys are two entries.
std::string identity_of(const MediaRef& media) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const MediaSource* s : {&media.source, media.thumbnail ? &*media.thumbnail : nullptr}) {
        if (!s) {
            j.push_back(nullptr);
            continue;
        }
        j.push_back({s->uri, s->encrypted_file ? *s->encrypted_file : nlohmann::ordered_json()});
    }
    return j.dump();
}

// 128 random bits in URL-safe base64 without padding: nothing in it needs escaping in a URL.
std::string random_token() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::array<std::uint8_t, 16> bytes{};
    kivo::crypto::random_bytes(bytes);
    std::string out;
    out.reserve(22);
    // Sixteen bytes give 21 full characters (126 bits); the two bits left over are shifted up by
    // four to make the 22nd.
    std::uint32_t acc = 0;
    int bits = 0;
    for (const std::uint8_t b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
        }
    }
    if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
    return out;
}

}  // namespace

// A capacity of 0 becomes 1, or a new entry would be evicted before its token was returned.
MediaTokens::MediaTokens(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::string MediaTokens::token_for(const MediaRef& media) {
    std::string identity = identity_of(media);
    if (const auto it = by_identity_.find(identity); it != by_identity_.end()) {
        // Splicing moves the node without invalidating iterators, so neither map needs an update.
        order_.splice(order_.begin(), order_, it->second);
        return it->second->token;
    }
    std::string token = random_token();
    while (by_token_.contains(token)) token = random_token();
    order_.push_front(Entry{token, identity, media});
    by_token_.emplace(token, order_.begin());
    by_identity_.emplace(std::move(identity), order_.begin());
    while (order_.size() > capacity_) {
        // `oldest` refers into the list node, so both map entries go before the node does.
        const Entry& oldest = order_.back();
        by_token_.erase(oldest.token);
        by_identity_.erase(oldest.identity);
        order_.pop_back();
    }
    return token;
}

std::optional<MediaRef> MediaTokens::resolve(std::string_view token) {
    const auto it = by_token_.find(std::string(token));
    if (it == by_token_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->media;
}

}  // namespace kivo::media
