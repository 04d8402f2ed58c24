#pragma once
// The one-line Russian texts of events: room-list previews, replied-to messages, state and
// membership sentences, notification bodies. Pure; callable on any thread. Names and topics from
// outside inside these sentences are tamed and bidi-isolated (core/outside_text.h): the texts are
// for display, never stored, indexed or sent.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "matrix/client/timeline_item.h"

namespace kivo::content {

// The one-line text of any timeline item content; never empty-handed. `prev_content` is the
// event's previous content when known (a state change reads differently with it).
std::string event_preview_text(const mx::TimelineItemContent& content,
                               const nlohmann::ordered_json* prev_content = nullptr);

// The "unsigned.prev_content" object of a raw event, when it has one.
const nlohmann::ordered_json* prev_content_of(const nlohmann::ordered_json& event);

// The sentence for a room state change (without the sender); none for the kinds it does not
// cover or a redacted content. `prev_content` is the previous content when known.
std::optional<std::string> state_event_sentence(const mx::OtherState& state,
                                                const nlohmann::ordered_json* prev_content = nullptr);

// The sentence for a membership change with the member's name, put in as given (the caller
// isolates it). An absent change, None, Error and NotImplemented give the generic sentence.
std::string membership_change_text(std::string_view name, std::optional<mx::MembershipChangeKind> change);

// The member's name of a membership change: the new display name when present (also empty), else the
// previous one, else the user id.
std::string member_name(const mx::MembershipChange& change);

// "Фото", "Видео" or "Аудио" for an image, video or audio message, or its caption; none for other
// contents.
std::optional<std::string> media_preview_label(const nlohmann::ordered_json& content);

// The caption of a media message: the body when the message has a file name that differs from it.
std::optional<std::string> media_caption(const std::optional<std::string>& filename, const std::string& body);

}  // namespace kivo::content
