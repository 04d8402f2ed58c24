/*
 * Checks how parsed events become the MessageContent used for display: which kind is chosen, and
 * how bodies, media fields, polls and fallback texts are filled in. Most tests send raw JSON
 * through the fixtures' parser and build_message_content, then open the expected kind with as.
 * Polls with votes or an end are built from a PollState directly. The last test covers
 * message_plain_text, which works on the parsed event and not on the built content.
 */
#include <gtest/gtest.h>

#include "content/message_content.h"
#include "describe.h"
#include "event_fixtures.h"

using namespace kivo::content;
using namespace fixtures;

namespace {

using C = MessageContent;
const std::string me = "@me:example.org";

// Passes the fixed user ID as the viewer's own, which the test for a marked own mention relies on.
MessageContent build(const json& event) { return build_message_content(parse(event), me); }
MessageContent build_msg(json content) { return build(message_event(std::move(content))); }

// Throws with the index of the kind actually found, so a wrong kind ends the test with a readable
// message. The result refers into the argument. With a temporary, as in most calls below, it must
// be copied within the same statement, which the plain auto variables do; a const auto& would be
// left dangling.
template <class K>
const K& as(const MessageContent& c) {
    const K* k = std::get_if<K>(&c.kind);
    if (!k) throw std::runtime_error("kind " + std::to_string(c.kind.index()));
    return *k;
}

// The numbers are positions in the kind variant, so reordering its alternatives breaks this table
// even if nothing else changes.
TEST(MessageContentKinds, KindOfEveryContent) {
    const json poll = {{"org.matrix.msc3381.poll.start",
                        {{"question", {{"org.matrix.msc1767.text", "Обед?"}}},
                         {"answers", json::array({{{"id", "a"}, {"org.matrix.msc1767.text", "да"}}})}}}};
    json redacted = message_event(json::object());
    // An empty redacted_because object is enough: its presence marks the message as deleted, not
    // its content.
    redacted["unsigned"] = {{"redacted_because", json::object()}};
    // Several sources share a kind. Server notices and verification requests become text (0), a
    // sticker becomes an image (3), and a live location becomes a location (7).
    const std::vector<std::pair<json, std::size_t>> cases = {
        {message_event({{"msgtype", "m.text"}, {"body", "a"}}), 0},
        {message_event({{"msgtype", "m.emote"}, {"body", "a"}}), 1},
        {message_event({{"msgtype", "m.notice"}, {"body", "a"}}), 2},
        {message_event({{"msgtype", "m.server_notice"}, {"body", "a"}}), 0},
        {message_event({{"msgtype", "m.key.verification.request"}, {"body", "a"}}), 0},
        {message_event({{"msgtype", "m.image"}, {"body", "a"}, {"url", "mxc://s/i"}}), 3},
        {message_event({{"msgtype", "m.video"}, {"body", "a"}}), 4},
        {message_event({{"msgtype", "m.file"}, {"body", "a"}}), 5},
        {message_event({{"msgtype", "m.audio"}, {"body", "a"}}), 6},
        {message_event({{"msgtype", "m.location"}, {"body", "a"}, {"geo_uri", "geo:1,2"}}), 7},
        {event("org.matrix.msc3381.poll.start", poll), 8},
        {redacted, 9},
        {event("m.room.encrypted", {{"ciphertext", "x"}}), 10},
        {event("org.example.thing", json::object()), 11},
        {event("m.sticker", {{"body", "кот"}, {"url", "mxc://s/k"}}), 3},
        {state_event("m.beacon_info", {{"live", true}}, nullptr, me, me), 7},
    };
    for (const auto& [e, kind] : cases) EXPECT_EQ(build(e).kind.index(), kind) << e.dump();
}

TEST(MessageContentKinds, TextBodiesAndFormats) {
    const std::string html = "org.matrix.custom.html";
    // Returns the body by value, so it stays usable after the temporary content is gone.
    auto text = [](const MessageContent& c) { return as<C::Text>(c).body; };

    // The run 0-6 covers three letters, as each Cyrillic letter takes two bytes. The formatted
    // body wins over the plain one here, so the asterisks don't appear.
    auto bold = text(
        build_msg({{"msgtype", "m.text"}, {"body", "**жир**"}, {"format", html}, {"formatted_body", "<b>жир</b>"}}));
    EXPECT_EQ(bold->text, "жир");
    EXPECT_EQ(describe(*bold), "0-6:b");

    // Another format: the plain body.
    auto other = text(build_msg(
        {{"msgtype", "m.text"}, {"body", "<b>x</b>"}, {"format", "text/markdown"}, {"formatted_body", "<b>x</b>"}}));
    EXPECT_EQ(other->text, "<b>x</b>");
    EXPECT_EQ(describe(*other), "");

    // A custom msgtype ignores its formatted body.
    auto custom = text(build_msg(
        {{"msgtype", "org.example"}, {"body", "plain"}, {"format", html}, {"formatted_body", "<b>rich</b>"}}));
    EXPECT_EQ(custom->text, "plain");

    // By the same byte count, the five letters of "машет" give the run 0-10.
    auto emote = as<C::Emote>(
        build_msg({{"msgtype", "m.emote"}, {"body", "машет"}, {"format", html}, {"formatted_body", "<i>машет</i>"}}));
    EXPECT_EQ(describe(*emote.body), "0-10:i");
    auto notice = as<C::Notice>(build_msg({{"msgtype", "m.notice"}, {"body", "привет @me:example.org"}}));
    EXPECT_EQ(notice.body->text, "привет @me:example.org");
    EXPECT_NE(describe(*notice.body).find('m'), std::string::npos);  // own mention marked

    // Called without an event: the HTML body is used when its format matches, and without a
    // formatted body the plain text "p" is taken.
    EXPECT_EQ(render_formatted_body(me, "p", FormattedBody{html, "<code>c</code>"})->text, "c");
    EXPECT_EQ(render_formatted_body(me, "p", std::nullopt)->text, "p");
}

// A filename becomes the name, and a body that differs from it becomes the caption. If both are
// equal, or there is no filename, the body only serves as the name and there is no caption.
TEST(MessageContentKinds, ImageNameCaptionAndSources) {
    // The whole file object, key included, must arrive as the thumbnail, not just its address.
    const json thumb_file = {{"url", "mxc://s/t"}, {"key", {{"k", "x"}}}};
    auto img = as<C::Image>(build_msg({{"msgtype", "m.image"},
                                       {"body", "кот"},
                                       {"filename", "cat.png"},
                                       {"url", "mxc://s/i"},
                                       {"info", {{"w", 800}, {"h", 600}, {"thumbnail_file", thumb_file}}}}))
                   .media;
    EXPECT_EQ(img.name, "cat.png");
    EXPECT_EQ(img.caption, SharedString("кот"));
    EXPECT_EQ(img.source, json("mxc://s/i"));
    EXPECT_EQ(img.thumbnail, thumb_file);
    EXPECT_EQ(img.video, std::nullopt);
    EXPECT_EQ(img.width, 800u);
    EXPECT_EQ(img.height, 600u);
    EXPECT_FALSE(img.is_sticker);

    auto same = as<C::Image>(build_msg({{"msgtype", "m.image"}, {"body", "cat.png"}, {"filename", "cat.png"}})).media;
    EXPECT_EQ(same.name, "cat.png");
    EXPECT_EQ(same.caption, std::nullopt);
    EXPECT_EQ(same.width, std::nullopt);

    auto unnamed = as<C::Image>(build_msg({{"msgtype", "m.image"}, {"body", "cat.png"}})).media;
    EXPECT_EQ(unnamed.name, "cat.png");
    EXPECT_EQ(unnamed.caption, std::nullopt);

    // With a file object in place of url, the complete object becomes the source, so the extra
    // fields beside the address are kept.
    const json file = {{"url", "mxc://s/enc"}, {"iv", "x"}};
    auto encrypted = as<C::Image>(build_msg({{"msgtype", "m.image"}, {"body", "a"}, {"file", file}})).media;
    EXPECT_EQ(encrypted.source, file);
}

// Only whole numbers from 1 to 4294967295 count as a size. 4294967296 is 2^32 and would turn into
// 0 if it were simply cut to 32 bits, so it must be dropped, like zero, negative numbers, strings
// and null.
TEST(MessageContentKinds, DimensionsZeroOrTooLargeAreAbsent) {
    const std::vector<std::pair<json, std::optional<std::uint32_t>>> cases = {
        {800, 800u},
        {4294967295ull, 4294967295u},
        {4294967296ull, std::nullopt},
        {0, std::nullopt},
        {-5, std::nullopt},
        {18446744073709551615ull, std::nullopt},
        {1.5e300, std::nullopt},
        {"800", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& [w, width] : cases) {
        // The same value goes into both w and h, so width and height are shown to follow the same
        // rule.
        auto media = as<C::Image>(build_msg({{"msgtype", "m.image"}, {"body", "a"}, {"info", {{"w", w}, {"h", w}}}}))
                         .media;
        EXPECT_EQ(media.width, width) << w.dump();
        EXPECT_EQ(media.height, width) << w.dump();
    }
    // An info value that is not an object gives no size and must not throw.
    EXPECT_EQ(media_dimension(json::array(), "w"), std::nullopt);
}

TEST(MessageContentKinds, VideoFileAudioLocation) {
    // Without a thumbnail, source and video both hold the video itself, and the width of 0 counts
    // as absent.
    auto video = as<C::Video>(
                     build_msg({{"msgtype", "m.video"}, {"body", "v.mp4"}, {"url", "mxc://s/v"}, {"info", {{"w", 0}}}}))
                     .media;
    EXPECT_EQ(video.thumbnail, std::nullopt);
    EXPECT_EQ(video.source, json("mxc://s/v"));
    EXPECT_EQ(video.video, json("mxc://s/v"));
    EXPECT_EQ(video.width, std::nullopt);
    // Once there is a thumbnail, source switches to it while video keeps the clip. Code that plays
    // the clip therefore has to use video, not source.
    auto with_thumb = as<C::Video>(build_msg({{"msgtype", "m.video"},
                                              {"body", "v"},
                                              {"url", "mxc://s/v"},
                                              {"info", {{"thumbnail_url", "mxc://s/t"}}}}))
                          .media;
    EXPECT_EQ(with_thumb.source, json("mxc://s/t"));
    EXPECT_EQ(with_thumb.video, json("mxc://s/v"));

    auto file = as<C::File>(build_msg({{"msgtype", "m.file"},
                                       {"body", "отчёт"},
                                       {"filename", "r.pdf"},
                                       {"url", "mxc://s/f"},
                                       {"info", {{"size", 12345}}}}))
                    .file;
    EXPECT_EQ(file.name, "r.pdf");
    EXPECT_EQ(file.caption, SharedString("отчёт"));
    EXPECT_EQ(file.size, 12345u);
    EXPECT_EQ(file.source, json("mxc://s/f"));
    // A negative size is treated as unknown and not converted to a huge unsigned number.
    EXPECT_EQ(as<C::File>(build_msg({{"msgtype", "m.file"}, {"body", "r"}, {"info", {{"size", -1}}}})).file.size,
              std::nullopt);

    auto audio = as<C::Audio>(build_msg({{"msgtype", "m.audio"},
                                         {"body", "voice.ogg"},
                                         {"url", "mxc://s/a"},
                                         {"info", {{"duration", 2500}, {"mimetype", "audio/ogg"}}}}))
                     .audio;
    EXPECT_EQ(audio.duration_ms, 2500u);
    EXPECT_EQ(audio.mimetype, "audio/ogg");
    EXPECT_EQ(audio.name, "voice.ogg");
    EXPECT_EQ(audio.caption, std::nullopt);
    // Missing details are left out one by one and the message is still an audio message. Without
    // an address the source is JSON null.
    auto bare = as<C::Audio>(build_msg({{"msgtype", "m.audio"}, {"body", "a"}})).audio;
    EXPECT_EQ(bare.duration_ms, std::nullopt);
    EXPECT_EQ(bare.mimetype, std::nullopt);
    EXPECT_TRUE(bare.source.is_null());

    EXPECT_EQ(
        as<C::Location>(build_msg({{"msgtype", "m.location"}, {"body", "Москва"}, {"geo_uri", "geo:55,37"}})).text,
        "Москва");
    // A live location has no body to show, so a fixed text takes its place.
    EXPECT_EQ(as<C::Location>(build(state_event("m.beacon_info", {{"live", true}}, nullptr, me, me))).text,
              "Геопозиция в реальном времени");
}

TEST(MessageContentKinds, StickerPollAndUnsupported) {
    // A sticker uses the image kind with a flag set. Its body is the name and never a caption
    // here, and the two sizes are judged separately: 128 is kept while the height of 0 is dropped.
    auto sticker = as<C::Image>(build(event("m.sticker",
                                            {{"body", "кот"}, {"url", "mxc://s/k"}, {"info", {{"w", 128}, {"h", 0}}}})))
                       .media;
    EXPECT_TRUE(sticker.is_sticker);
    EXPECT_EQ(sticker.name, "кот");
    EXPECT_EQ(sticker.caption, std::nullopt);
    EXPECT_EQ(sticker.source, json("mxc://s/k"));
    EXPECT_EQ(sticker.thumbnail, std::nullopt);
    EXPECT_EQ(sticker.width, 128u);
    EXPECT_EQ(sticker.height, std::nullopt);

    // Filled in by hand, without the parser, so that votes and an end time can be set directly on
    // the poll.
    mx::PollState state;
    state.question = "Обед?";
    state.kind = mx::PollState::Kind::Disclosed;
    state.max_selections = 0;
    state.answers = {{"a", "да"}, {"b", "нет"}};
    state.votes = {{"a", {"@x:example.org"}}};
    state.end_time = 5;
    auto poll = as<C::Poll>(build_message_content(mx::MsgLike{state, {}, {}, false}, me)).poll;
    EXPECT_EQ(poll.question, "Обед?");
    EXPECT_EQ(poll.answers, (std::vector<PollAnswer>{{"a", "да"}, {"b", "нет"}}));
    EXPECT_EQ(poll.votes.at("a"), std::vector<std::string>{"@x:example.org"});
    // The state said 0 selections, which would leave nothing to choose, so it is raised to 1; the
    // 3 set further down passes unchanged.
    EXPECT_EQ(poll.max_selections, 1u);
    EXPECT_TRUE(poll.disclosed);
    EXPECT_TRUE(poll.ended);
    state.kind = mx::PollState::Kind::Undisclosed;
    // A poll counts as ended when an end time is set, whatever its value, so clearing the field
    // opens it again.
    state.end_time.reset();
    state.max_selections = 3;
    auto open = as<C::Poll>(build_message_content(mx::MsgLike{state, {}, {}, false}, me)).poll;
    EXPECT_FALSE(open.disclosed || open.ended);
    EXPECT_EQ(open.max_selections, 3u);

    // The event type is part of the text, so an unknown event can still be identified.
    EXPECT_EQ(as<C::Unsupported>(build(event("org.example.thing", json::object()))).text,
              "Неподдерживаемое событие (другое, org.example.thing)");
}

// Returns the body as typed, so "**raw**" keeps its asterisks. An image gives its caption, while a
// file whose body is just its name gives nothing. A custom msgtype gives nothing either, although
// build_message_content shows it as text, so the two functions must not be assumed to agree.
TEST(MessageContentKinds, PlainText) {
    const std::vector<std::pair<json, std::optional<std::string>>> cases = {
        {message_event({{"msgtype", "m.text"}, {"body", "**raw**"}}), "**raw**"},
        {message_event({{"msgtype", "m.emote"}, {"body", "e"}}), "e"},
        {message_event({{"msgtype", "m.notice"}, {"body", "n"}}), "n"},
        {message_event({{"msgtype", "m.image"}, {"body", "кот"}, {"filename", "a.png"}}), "кот"},
        {message_event({{"msgtype", "m.file"}, {"body", "a.pdf"}, {"filename", "a.pdf"}}), std::nullopt},
        {message_event({{"msgtype", "m.audio"}, {"body", "a"}}), std::nullopt},
        {message_event({{"msgtype", "m.location"}, {"body", "l"}}), std::nullopt},
        {message_event({{"msgtype", "org.example"}, {"body", "x"}}), std::nullopt},
        {event("m.sticker", {{"body", "кот"}}), std::nullopt},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(message_plain_text(parse(e)), text) << e.dump();
}

}  // namespace
