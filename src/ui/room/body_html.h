#pragma once
// A message body as the rich text a read-only TextEdit shows: built once from the rendered runs, every
// piece of text and every link target escaped, so nothing a sender wrote is ever read as markup.
#include <string>
#include <string_view>

#include "content/rendered_body.h"

namespace kivo::ui::room {

// Colours as "#rrggbb" and font families, taken from the theme by the caller.
struct BodyStyle {
    std::string text;
    std::string secondary;
    std::string muted;
    std::string link;
    std::string code_bg;
    std::string mention_bg;
    std::string mention_me_bg;
    std::string mention_me_text;
    std::string spoiler;
    std::string ui_font;
    std::string mono_font;
    friend bool operator==(const BodyStyle&, const BodyStyle&) = default;
};

// The href of a covered spoiler: a click on it reveals the message's spoilers instead of opening.
inline constexpr std::string_view kSpoilerHref = "kivo-spoiler:";

std::string escape_html(std::string_view text);

// `prefix` starts the text in bold (an emote's "* Name "); `edited` appends "  (изменено)". Links keep
// their target only when it is an http, https or mailto address; the view still vets every click.
std::string body_html(const content::RenderedBody& body, const BodyStyle& style, std::string_view prefix, bool edited,
                      bool spoilers_revealed);

}  // namespace kivo::ui::room
