#pragma once
// Opaque names for media references. A picture's address in QML (and in every warning Qt prints
// about it) carries only a token, so it tells nothing about the file: not its URI and, for an
// encrypted file, not its key, IV or hashes. Tokens are random, so one cannot be guessed or worked
// out from a reference; each session's cache has its own table, so none is reachable after sign-out.
//
// The table keeps the most recently minted or resolved entries, far more than any screen shows at
// once; a token that has fallen out resolves to nothing (its picture shows its placeholder).
// Used on the UI thread only.
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "media/media_ref.h"

namespace kivo::media {

class MediaTokens {
public:
    static constexpr std::size_t kDefaultCapacity = 8192;

    explicit MediaTokens(std::size_t capacity = kDefaultCapacity);

    // The token of `media`: the same one for an equal reference while it stays in the table, so a
    // model that is asked again gives the same address and QML does not load the picture anew.
    std::string token_for(const MediaRef& media);
    // What a token names; nothing for a token this table did not mint or has let go.
    std::optional<MediaRef> resolve(std::string_view token);

    std::size_t size() const { return order_.size(); }
    std::size_t capacity() const { return capacity_; }

private:
    struct Entry {
        std::string token;
        std::string identity;
        MediaRef media;
    };
    using Order = std::list<Entry>;  // most recently used first

    std::size_t capacity_;
    Order order_;
    std::unordered_map<std::string, Order::iterator> by_token_;
    std::unordered_map<std::string, Order::iterator> by_identity_;
};

}  // namespace kivo::media
