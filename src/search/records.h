#pragma once
// The JSON records kept encrypted in the search index. Written compact with keys in a fixed
// order; read strictly (duplicate keys, wrong types or trailing text fail) so an index written by
// one build stays readable by the next.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kivo::search {

struct StoredMessage {
    std::string room_id;
    std::string event_id;
    std::string sender_id;
    std::string sender_name;
    std::string text;
    bool operator==(const StoredMessage&) const = default;
};

struct StoredSender {
    std::string id;
    std::string name;
    bool operator==(const StoredSender&) const = default;
};

struct CrawlState {
    std::optional<std::int64_t> newest_ts;
    std::optional<std::int64_t> room_ts;
    std::optional<std::string> oldest_event_id;
    std::optional<std::int64_t> oldest_ts;
    bool complete = false;
    std::uint64_t undecrypted = 0;
    std::uint64_t utd_retries = 0;
    std::uint64_t stalls = 0;
    bool operator==(const CrawlState&) const = default;
};

std::string to_json(const StoredMessage& m);
std::string to_json(const StoredSender& s);
std::string to_json(const CrawlState& c);

Result<StoredMessage> read_stored_message(std::string_view json);
Result<StoredSender> read_stored_sender(std::string_view json);
Result<CrawlState> read_crawl_state(std::string_view json);

}  // namespace kivo::search
