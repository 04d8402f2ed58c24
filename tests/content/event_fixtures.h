#pragma once
// Small raw events for the table tests; they go through the library's own parser.
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/client/timeline_build.h"

namespace fixtures {

using json = nlohmann::ordered_json;

inline json message_event(json content, const std::string& sender = "@anna:example.org") {
    return {{"type", "m.room.message"},
            {"event_id", "$m"},
            {"sender", sender},
            {"origin_server_ts", 1000},
            {"content", std::move(content)}};
}

inline json event(const std::string& type, json content, const std::string& sender = "@anna:example.org") {
    return {{"type", type},
            {"event_id", "$e"},
            {"sender", sender},
            {"origin_server_ts", 1000},
            {"content", std::move(content)}};
}

inline json state_event(const std::string& type, json content, json prev = nullptr,
                        const std::string& sender = "@anna:example.org", const std::string& state_key = "") {
    json e = event(type, std::move(content), sender);
    e["state_key"] = state_key;
    if (!prev.is_null()) e["unsigned"] = {{"prev_content", std::move(prev)}};
    return e;
}

// A member event for `member`; `prev` is the previous member content, null for none.
inline json member_event(const std::string& sender, const std::string& member, json content, json prev = nullptr) {
    return state_event("m.room.member", std::move(content), std::move(prev), sender, member);
}

inline mx::TimelineItemContent parse(const json& e) { return mx::parse_content(e); }

}  // namespace fixtures
