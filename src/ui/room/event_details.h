#pragma once
// What the event modal shows of one message: who has read it (from the receipts the rows carry) or
// the event's source. The room view builds it and MainView opens the modal with it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "content/timeline_entry.h"
#include "ui/room/room_rules.h"

namespace kivo::ui::room {

struct ReaderRow {
    std::optional<std::uint64_t> read_at;  // ms since the epoch; a receipt without a time has none
    std::string user_id;
    std::string display_name;
    std::optional<std::string> avatar_url;
    friend bool operator==(const ReaderRow&, const ReaderRow&) = default;
};

struct EventSourceDetails {
    std::string event_id;
    std::string json;
    bool decrypted = false;
    std::string algorithm;  // the encryption the event was decrypted from; empty when unknown
    friend bool operator==(const EventSourceDetails&, const EventSourceDetails&) = default;
};

using EventDetails = std::variant<std::vector<ReaderRow>, EventSourceDetails>;

// Everyone whose newest receipt sits on this message or a later one, newest row first, the sender
// left out. None when the row is gone or is not a message.
std::optional<std::vector<ReaderRow>> message_readers(const std::vector<content::TimelineEntry>& rows,
                                                      std::string_view row_id,
                                                      const std::map<std::string, MemberProfile>& profiles);

}  // namespace kivo::ui::room
