#pragma once
// The display record of one message-like timeline event: everything a message bubble draws, prepared
// once per version of the item.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "content/message_content.h"
#include "content/shared_string.h"
#include "matrix/client/timeline_item.h"
#include "matrix/core/ids.h"

namespace kivo::content {

struct ReplyPreview {
    SharedString event_id;
    SharedString sender_id;
    SharedString sender_name;
    SharedString text;
    bool details_missing = false;
    friend bool operator==(const ReplyPreview&, const ReplyPreview&) = default;
};

struct ReactionGroup {
    SharedString key;
    std::uint64_t count = 0;
    std::vector<SharedString> senders;  // earliest reaction first
    bool own = false;
    friend bool operator==(const ReactionGroup&, const ReactionGroup&) = default;
};

struct SendState {
    enum class Kind { Sent, Sending, Failed };
    Kind kind = Kind::Sent;
    SharedString failure;  // Failed: "повтор…" or "ошибка"
    friend bool operator==(const SendState&, const SendState&) = default;
};

struct MessageEntry {
    mx::ItemId item_id;  // the transaction id of an echo until the server gave it an event id
    MessageContent content;
    std::vector<ReactionGroup> reactions;
    std::vector<SharedString> readers;      // newest receipt first, the signed-in user left out
    std::vector<std::uint64_t> read_times;  // 0 for a receipt without a time
    std::optional<ReplyPreview> reply;
    SharedString sender_id;
    SharedString sender_name;
    std::optional<SharedString> event_id;
    std::optional<SharedString> plain_text;
    std::optional<SharedString> sender_avatar;
    SendState send_state;
    std::uint64_t timestamp = 0;
    bool can_edit = false;
    bool is_own = false;
    bool edited = false;
    bool highlight = false;
};

// `content` is the item's message-like content.
MessageEntry build_message_entry(const mx::EventItem& item, const mx::TimelineItemContent& content,
                                 SharedString sender_name, std::string_view own_user_id);

std::vector<ReactionGroup> build_reaction_groups(const std::vector<mx::ReactionGroup>& reactions,
                                                 std::string_view own_user_id);

ReplyPreview build_reply_preview(const mx::InReplyTo& reply);

}  // namespace kivo::content
