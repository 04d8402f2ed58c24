#pragma once
// Sending text and edits through the room's send queue: the local echo shows at once, the server
// gets the event in the background. Client thread only.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "backend/timeline.h"
#include "core/error.h"
#include "core/result_task.h"
#include "matrix/client/timeline.h"

namespace kivo::backend {

struct MarkdownHtml {
    bool has_markdown = false;
    std::string html;  // only with has_markdown; a lone paragraph comes without <p>
};

// CommonMark with tables and strikethrough, soft breaks as hard ones. Plain text, line breaks
// included, has no Markdown.
MarkdownHtml render_markdown(std::string_view text);

// {"msgtype": "m.text", "body"} plus "format"/"formatted_body" when the text has Markdown.
nlohmann::ordered_json text_content(std::string_view text);

// The content send_text_message queues: the text content with "m.mentions" always present.
nlohmann::ordered_json text_message_content(std::string_view body, const std::vector<std::string>& mentioned_user_ids,
                                            bool mention_room);

QCoro::Task<Result<void>> send_text_message(std::shared_ptr<mx::Timeline> timeline, std::string body,
                                            std::optional<std::string> reply_target,
                                            std::vector<std::string> mentioned_user_ids, bool mention_room);

QCoro::Task<Result<void>> edit_message(std::shared_ptr<mx::Timeline> timeline, mx::ItemId item_id,
                                       std::string new_text);

}  // namespace kivo::backend
