#pragma once
// Compact text form of styled runs for table tests: "start-end:flags", flags b bold, i italic,
// u underline, s strike, c code, q quote, h heading, p permalink, m own mention, U bare user id,
// S spoiler, #rrggbb colour, >target link; runs separated by blanks.
#include <cstdio>
#include <string>

#include "content/rendered_body.h"

inline std::string describe(const kivo::content::RenderedBody& body) {
    std::string out;
    for (const auto& r : body.runs) {
        if (!out.empty()) out += ' ';
        out += std::to_string(r.start) + "-" + std::to_string(r.end) + ":";
        const auto& s = r.style;
        if (s.bold) out += 'b';
        if (s.italic) out += 'i';
        if (s.underline) out += 'u';
        if (s.strikethrough) out += 's';
        if (s.code) out += 'c';
        if (s.quote) out += 'q';
        if (s.heading) out += 'h';
        if (s.permalink) out += 'p';
        if (s.own_mention) out += 'm';
        if (s.bare_user_id) out += 'U';
        if (s.spoiler) out += 'S';
        if (s.color) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "#%06x", *s.color);
            out += buf;
        }
        if (s.link) out += ">" + s.link->str();
    }
    return out;
}
