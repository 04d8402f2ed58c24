/*
 * Builds Matrix message content from typed text and hands it to the timeline for sending, replying
 * or editing. The text is parsed as Markdown, and HTML is added only when the parse shows more
 * than a plain paragraph. New messages and replies go through text_message_content, which adds
 * mentions on top of text_content, while edits use text_content directly.
 */
#include "backend/send.h"

#include <cstdlib>
#include <memory>
#include <set>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

namespace kivo::backend {

namespace {

// Freeing the document node frees the whole tree below it, so child pointers obtained from it are
// never freed on their own.
struct NodeFree {
    void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct ParserFree {
    void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct IterFree {
    void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// Follows the parse against the source: plain text keeps every character where it was.
bool is_plain_paragraph(cmark_node* document, std::string_view text) {
    // True only for a single paragraph whose text nodes and soft breaks reproduce the source
    // exactly. `pos` counts the source bytes matched so far; it grows only after a match, so it
    // never passes the end and substr cannot throw.
    cmark_node* para = cmark_node_first_child(document);
    if (!para || cmark_node_get_type(para) != CMARK_NODE_PARAGRAPH || cmark_node_next(para)) return false;
    std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(para));
    std::size_t pos = 0;
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
        cmark_node* node = cmark_iter_get_node(it.get());
        // The iterator reports the paragraph itself on entering and leaving; neither event
        // consumes source text.
        if (node == para) continue;
        if (ev == CMARK_EVENT_EXIT) continue;  // leaves of a plain paragraph have no exit events
        switch (cmark_node_get_type(node)) {
            case CMARK_NODE_TEXT: {
                const char* literal = cmark_node_get_literal(node);
                std::string_view piece = literal ? literal : "";
                // An escape shows up here: for a backslash followed by a star, the parser yields
                // just the star, which differs from the backslash at `pos`.
                if (text.substr(pos, piece.size()) != piece) return false;
                pos += piece.size();
                break;
            }
            case CMARK_NODE_SOFTBREAK:
                // The two-byte break is tried first; taking only its \r would leave the \n to
                // spoil the comparison with the next line.
                if (text.substr(pos, 2) == "\r\n") pos += 2;
                else if (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n')) pos += 1;
                else return false;
                break;
            // Emphasis, links, code, hard breaks and other inline nodes all mean Markdown.
            default: return false;
        }
    }
    // Matching pieces are not enough, the source must also be used up: "&amp;" parses to a lone &,
    // which matches the first byte but leaves `pos` at 1 of 5.
    return pos == text.size();
}

}  // namespace

MarkdownHtml render_markdown(std::string_view text) {
    // Must run before the lookup below, which finds extensions by name among the registered ones;
    // one that is not found is skipped without an error.
    cmark_gfm_core_extensions_ensure_registered();
    const int options = CMARK_OPT_HARDBREAKS;
    std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(options));
    for (const char* name : {"table", "strikethrough"})
        if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser.get(), ext);
    cmark_parser_feed(parser.get(), text.data(), text.size());
    std::unique_ptr<cmark_node, NodeFree> document(cmark_parser_finish(parser.get()));
    MarkdownHtml out;
    // Empty text is tested separately because its document has no paragraph and would not pass as
    // plain.
    if (text.empty() || is_plain_paragraph(document.get(), text)) return out;
    out.has_markdown = true;
    // The extension list belongs to the parser, so the parser has to outlive this call. The
    // hard-break option takes effect here, in the renderer.
    char* html = cmark_render_html(document.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
    out.html = html ? html : "";
    // cmark's default allocator uses the C heap, so the buffer goes back through free, which also
    // accepts null.
    std::free(html);
    cmark_node* first = cmark_node_first_child(document.get());
    // Only a lone paragraph loses its wrapper; with two paragraphs, or a list, the block tags
    // carry the structure and stay.
    const bool inline_only = first && cmark_node_get_type(first) == CMARK_NODE_PARAGRAPH && !cmark_node_next(first);
    if (inline_only && out.html.starts_with("<p>")) {
        out.html.erase(0, 3);
        for (std::string_view tail : {"</p>\n", "</p>"})
            if (out.html.ends_with(tail)) {
                out.html.erase(out.html.size() - tail.size());
                break;
            }
    }
    return out;
}

// The body keeps the source text with its Markdown signs, for clients that do not show HTML.
nlohmann::ordered_json text_content(std::string_view text) {
    nlohmann::ordered_json content = nlohmann::ordered_json::object();
    content["msgtype"] = "m.text";
    content["body"] = std::string(text);
    auto md = render_markdown(text);
    if (md.has_markdown) {
        content["format"] = "org.matrix.custom.html";
        content["formatted_body"] = std::move(md.html);
    }
    return content;
}

nlohmann::ordered_json text_message_content(std::string_view body, const std::vector<std::string>& mentioned_user_ids,
                                            bool mention_room) {
    auto content = text_content(body);
    // The set drops duplicates and sorts: b, a, b becomes a, b.
    const std::set<std::string> users(mentioned_user_ids.begin(), mentioned_user_ids.end());
    nlohmann::ordered_json mentions = nlohmann::ordered_json::object();
    if (!users.empty()) mentions["user_ids"] = users;
    if (mention_room) mentions["room"] = true;
    // Added even when empty, which under Matrix's mention rules says outright that nobody is
    // mentioned.
    content["m.mentions"] = std::move(mentions);
    return content;
}

QCoro::Task<Result<void>> send_text_message(std::shared_ptr<mx::Timeline> timeline, std::string body,
                                            std::optional<std::string> reply_target,
                                            std::vector<std::string> mentioned_user_ids, bool mention_room) {
    auto content = text_message_content(body, mentioned_user_ids, mention_room);
    if (!reply_target) {
        std::string type = "m.room.message";
        auto sent = co_await timeline->send(std::move(type), std::move(content));
        if (!sent) co_return std::unexpected(sent.error());
        co_return Result<void>{};
    }
    // A malformed reply target ends the call before anything is handed to the timeline.
    auto target = mx::EventId::parse(*reply_target);
    if (!target) co_return std::unexpected(target.error());
    auto sent = co_await timeline->send_reply(std::move(content), std::move(*target));
    if (!sent) co_return std::unexpected(sent.error());
    co_return Result<void>{};
}

// The new content comes from text_content alone, so no mentions are added here.
QCoro::Task<Result<void>> edit_message(std::shared_ptr<mx::Timeline> timeline, mx::ItemId item_id,
                                       std::string new_text) {
    auto content = text_content(new_text);
    co_return co_await timeline->edit(std::move(item_id), std::move(content));
}

}  // namespace kivo::backend
