#pragma once
// The timeline tests' helpers in one place: records mapped from raw event JSON through the content
// mapping, and finding, waiting and loading for the offscreen view tests.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>

#include <nlohmann/json.hpp>

#include "content/list_edits.h"
#include "content/timeline_entry.h"
#include "matrix/client/timeline_build.h"
#include "ui/room/timeline_model.h"

#include "support/qt_wait.h"

namespace timeline_fixtures {

using json = nlohmann::ordered_json;
using kivo::content::ListSplice;
using kivo::content::TimelineEntry;
using kivo::ui::room::TimelineModel;

inline const std::string kMe = "@me:example.org";
// Two other people of the room, and a noon to date their messages from.
inline const std::string anna = "@anna:example.org";
inline const std::string boris = "@boris:example.org";
inline constexpr std::uint64_t kNoon = 1'765'000'000'000;

// One event through the library's parser and the display mapping, as the timeline gets it.
inline TimelineEntry from_event(const std::string& unique_id, json event,
                                std::optional<std::string> display_name = std::nullopt) {
    mx::EventItem item;
    item.event_id = event.value("event_id", "$" + unique_id);
    item.id = *mx::EventId::parse(*item.event_id);
    item.sender = event.value("sender", "");
    item.timestamp = event.value("origin_server_ts", std::int64_t{0});
    item.is_own = item.sender == kMe;
    if (display_name) item.sender_profile = {mx::ProfileDetails::Kind::Ready, display_name, false, {}};
    item.content = mx::parse_content(event);
    item.original_json = std::move(event);
    return kivo::content::map_timeline_item(mx::TimelineItem{unique_id, std::move(item)}, kMe);
}

inline json text_event(const std::string& sender, std::uint64_t ts, const std::string& body,
                       std::optional<std::string> html = std::nullopt) {
    json content = {{"msgtype", "m.text"}, {"body", body}};
    if (html) {
        content["format"] = "org.matrix.custom.html";
        content["formatted_body"] = *html;
    }
    return {{"type", "m.room.message"}, {"sender", sender}, {"origin_server_ts", ts}, {"content", std::move(content)}};
}

inline TimelineEntry text(const std::string& id, const std::string& sender, std::uint64_t ts,
                          const std::string& body = "привет") {
    return from_event(id, text_event(sender, ts, body), sender.substr(1, sender.find(':') - 1));
}

inline TimelineEntry virtual_item(const std::string& id, mx::VirtualItem::Kind kind, std::int64_t ts = 0) {
    return kivo::content::map_timeline_item(mx::TimelineItem{id, mx::VirtualItem{kind, ts}}, kMe);
}

inline TimelineEntry day(const std::string& id, std::int64_t ts) {
    return virtual_item(id, mx::VirtualItem::Kind::DateDivider, ts);
}

inline TimelineEntry hidden(const std::string& id) { return TimelineEntry{id, TimelineEntry::Hidden{}}; }

inline TimelineEntry state_line(const std::string& id, const std::string& name, const std::string& text) {
    return TimelineEntry{id, TimelineEntry::StateLine{name, text}};
}

// A copy of a message row with these readers (newest receipt first) and send state.
inline TimelineEntry with_readers(const TimelineEntry& e, const std::vector<std::string>& readers,
                                  kivo::content::SendState::Kind state = kivo::content::SendState::Kind::Sent) {
    auto m = *std::get<TimelineEntry::Message>(e.kind).entry;
    m.readers.assign(readers.begin(), readers.end());
    m.read_times.assign(readers.size(), 0);
    m.send_state.kind = state;
    return TimelineEntry{e.id, TimelineEntry::Message(std::move(m))};
}

// Walks childItems(), so ListView and Repeater delegates are found too.
inline QQuickItem* find_item(QQuickItem* root, const QString& object_name) {
    if (root == nullptr) return nullptr;
    if (root->objectName() == object_name) return root;
    for (auto* child : root->childItems()) {
        if (auto* found = find_item(child, object_name)) return found;
    }
    return nullptr;
}

}  // namespace timeline_fixtures
