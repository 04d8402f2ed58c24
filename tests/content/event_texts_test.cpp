/*
 * Pins the Russian one-line texts shown for events. Raw JSON from the fixtures passes through the
 * library's parser into event_preview_text, while membership_change_text, state_event_sentence and
 * media_preview_label are also called directly with hand-made arguments. Read together, the tables
 * show which layer does what: the sentence functions return no value when they have nothing to
 * say, and the preview then falls back to a general text. Member names gain the isolating marks
 * U+2068 and U+2069 in the preview, not in membership_change_text.
 */
#include <gtest/gtest.h>

#include "content/event_texts.h"
#include "event_fixtures.h"

using namespace kivo::content;
using namespace fixtures;

namespace {

// The event is kept as raw JSON and parsed only in the loop, so each row covers parser and preview
// together; the label is printed when a row fails.
struct PreviewCase {
    const char* what;
    json event;
    std::string text;
};

// A null name leaves displayname out, whereas "" stores an empty one. The preview treats the two
// differently: a missing name falls back to the previous content and then to the user ID, but an
// empty name is used as it is and leaves the sentence starting with a blank.
json joined(const char* name = nullptr) {
    json c = {{"membership", "join"}};
    if (name) c["displayname"] = name;
    return c;
}

// For media, the body counts as a caption only if a filename is present and differs from it. So
// "наш  кот" with a.png shows the caption, while a.png without a filename shows just "Фото"; a
// file in that position still shows its body as the name. White space is folded in text messages
// ("привет\n  мир" becomes "привет мир") but not in captions, which is why the two blanks in "наш
// кот" survive.
TEST(EventPreviewText, EveryKindOfContent) {
    const std::string anna = "@anna:example.org", boss = "@boss:example.org";
    const std::vector<PreviewCase> cases = {
        {"text", message_event({{"msgtype", "m.text"}, {"body", "привет\n  мир"}}), "привет мир"},
        {"notice", message_event({{"msgtype", "m.notice"}, {"body", "сборка готова"}}), "сборка готова"},
        {"text reply fallback", message_event({{"msgtype", "m.text"}, {"body", "> <@b:example.org> вопрос\n\nответ"}}),
         "ответ"},
        {"emote", message_event({{"msgtype", "m.emote"}, {"body", "улыбается"}}), "* улыбается"},
        {"image named as body", message_event({{"msgtype", "m.image"}, {"body", "a.png"}, {"filename", "a.png"}}),
         "Фото"},
        {"image with caption", message_event({{"msgtype", "m.image"}, {"body", "наш  кот"}, {"filename", "a.png"}}),
         "наш  кот"},
        {"image without filename", message_event({{"msgtype", "m.image"}, {"body", "a.png"}}), "Фото"},
        {"video", message_event({{"msgtype", "m.video"}, {"body", "v.mp4"}}), "Видео"},
        {"video caption", message_event({{"msgtype", "m.video"}, {"body", "смотри"}, {"filename", "v.mp4"}}), "смотри"},
        {"audio", message_event({{"msgtype", "m.audio"}, {"body", "voice.ogg"}, {"filename", "voice.ogg"}}), "Аудио"},
        {"file without filename", message_event({{"msgtype", "m.file"}, {"body", "report.pdf"}}), "📎 report.pdf"},
        {"file named", message_event({{"msgtype", "m.file"}, {"body", "r.pdf"}, {"filename", "r.pdf"}}), "📎 r.pdf"},
        {"file caption", message_event({{"msgtype", "m.file"}, {"body", "отчёт"}, {"filename", "r.pdf"}}), "отчёт"},
        {"location", message_event({{"msgtype", "m.location"}, {"body", "тут"}, {"geo_uri", "geo:1,2"}}),
         "📍 Геопозиция"},
        {"server notice", message_event({{"msgtype", "m.server_notice"}, {"body", "лимит\nисчерпан"}}),
         "лимит исчерпан"},
        {"verification request", message_event({{"msgtype", "m.key.verification.request"}, {"body", "проверка"}}),
         "проверка"},
        {"custom msgtype", message_event({{"msgtype", "org.example.x"}, {"body", "своё"}}), "своё"},
        {"sticker", event("m.sticker", {{"body", "кот"}, {"url", "mxc://s/1"}}), "Стикер · кот"},
        {"poll",
         event("org.matrix.msc3381.poll.start",
               {{"org.matrix.msc3381.poll.start",
                 {{"question", {{"org.matrix.msc1767.text", "Обед?"}}},
                  {"answers", json::array({{{"id", "a"}, {"org.matrix.msc1767.text", "да"}}})}}}}),
         "📊 Обед?"},
        {"redacted",
         [] {
             // The unsigned part has to be added after message_event has built the object, hence a
             // lambda called on the spot. The redacted_because entry, together with the empty
             // content, makes this a deleted message.
             json e = message_event(json::object());
             e["unsigned"] = {{"redacted_because", {{"type", "m.room.redaction"}}}};
             return e;
         }(),
         "Сообщение удалено"},
        {"undecryptable", event("m.room.encrypted", {{"algorithm", "m.megolm.v1.aes-sha2"}}),
         "🔒 Зашифрованное сообщение"},
        {"live location", state_event("m.beacon_info", {{"live", true}}, nullptr, anna, anna),
         "📍 Геопозиция в реальном времени"},
        {"other message-like", event("org.example.custom", {{"x", 1}}), "Событие"},
        {"message that failed to parse", message_event({{"msgtype", 5}, {"body", "x"}}), "Неподдерживаемое событие"},
        {"call invite", event("m.call.invite", {{"call_id", "c"}}), "Звонок"},
        {"call notify", event("org.matrix.msc4075.rtc.notification", json::object()), "Звонок"},
        {"profile change", member_event(anna, anna, joined("Анна П"), joined("Анна")), "обновил(а) профиль"},
        {"join rules: no sentence", state_event("m.room.join_rules", {{"join_rule", "public"}}), "Изменение комнаты"},
        {"room name", state_event("m.room.name", {{"name", "Проект"}}),
         "переименовал(а) комнату в «\u2068Проект\u2069»"},
        {"a room name's override goes, the name is isolated", state_event("m.room.name", {{"name", "\u202Eevil"}}),
         "переименовал(а) комнату в «\u2068evil\u2069»"},
        {"redacted room name", state_event("m.room.name", json::object()), "Изменение комнаты"},
        {"join", member_event(anna, anna, joined("Иван")), "\u2068Иван\u2069 вступил(а) в комнату"},
        {"join, name from previous content",
         member_event(anna, anna, joined(), {{"membership", "invite"}, {"displayname", "Иван"}}),
         "\u2068Иван\u2069 вступил(а) в комнату"},
        {"join without any name", member_event(anna, anna, joined()),
         "\u2068@anna:example.org\u2069 вступил(а) в комнату"},
        {"join with an empty name", member_event(anna, anna, joined("")), " вступил(а) в комнату"},
        {"kick names the member", member_event(boss, anna, {{"membership", "leave"}}, joined("Анна")),
         "\u2068Анна\u2069 исключён(а)"},
        {"membership without a membership field", member_event(anna, anna, {{"displayname", "Анна"}}),
         "\u2068Анна\u2069: изменение участия"},
    };
    for (const auto& c : cases) EXPECT_EQ(event_preview_text(parse(c.event)), c.text) << c.what;
}

// Several kinds share one sentence, so these rows fix the wording and not a one-to-one mapping.
// Kinds without wording of their own, as well as no kind at all, end in the neutral "изменение
// участия".
TEST(MembershipChangeText, EverySentence) {
    using K = mx::MembershipChangeKind;
    const std::vector<std::pair<std::optional<K>, std::string>> cases = {
        {K::Joined, "Иван вступил(а) в комнату"},
        {K::InvitationAccepted, "Иван вступил(а) в комнату"},
        {K::Left, "Иван покинул(а) комнату"},
        {K::Banned, "Иван заблокирован(а)"},
        {K::KickedAndBanned, "Иван заблокирован(а)"},
        {K::Unbanned, "Иван разблокирован(а)"},
        {K::Kicked, "Иван исключён(а)"},
        {K::Invited, "Иван приглашён(а)"},
        {K::InvitationRejected, "Иван отклонил(а) приглашение"},
        {K::InvitationRevoked, "Иван — приглашение отозвано"},
        {K::Knocked, "Иван просит доступ"},
        {K::KnockAccepted, "Иван — запрос на вступление одобрен"},
        {K::KnockRetracted, "Иван — запрос на вступление отклонён"},
        {K::KnockDenied, "Иван — запрос на вступление отклонён"},
        {K::None, "Иван: изменение участия"},
        {K::Error, "Иван: изменение участия"},
        {K::NotImplemented, "Иван: изменение участия"},
        {std::nullopt, "Иван: изменение участия"},
    };
    // A failing row prints the kind as a number; value_or makes the row without a kind print the
    // same number as None.
    for (const auto& [change, text] : cases)
        EXPECT_EQ(membership_change_text("Иван", change), text) << static_cast<int>(change.value_or(K::None));
    // The function receives a name but no user ID, so it can't replace an empty name. Any fallback
    // has to happen before the call.
    EXPECT_EQ(membership_change_text("", K::Joined), " вступил(а) в комнату");
}

// The kind is not stored in the event. It follows from the previous membership, the new one, and
// whether sender and member are the same user: invite to leave is a revoked invitation when the
// moderator sends it, and a rejected one when the member does.
TEST(MembershipChangeText, LibraryKindsFromRealMemberEvents) {
    const std::string me = "@me:example.org", mod = "@mod:example.org";
    const json invite = {{"membership", "invite"}}, leave = {{"membership", "leave"}},
               knock = {{"membership", "knock"}};
    // None of these contents carries a displayname, so each sentence names the member by user ID.
    // The two rows going from knock to leave differ only in the sender and expect the same text,
    // so they can't tell a denied request from a retracted one.
    const std::vector<std::pair<json, std::string>> cases = {
        {member_event(mod, me, leave, invite), "\u2068@me:example.org\u2069 — приглашение отозвано"},
        {member_event(me, me, leave, invite), "\u2068@me:example.org\u2069 отклонил(а) приглашение"},
        {member_event(mod, me, invite, knock), "\u2068@me:example.org\u2069 — запрос на вступление одобрен"},
        {member_event(mod, me, leave, knock), "\u2068@me:example.org\u2069 — запрос на вступление отклонён"},
        {member_event(me, me, leave, knock), "\u2068@me:example.org\u2069 — запрос на вступление отклонён"},
        {member_event(me, me, knock), "\u2068@me:example.org\u2069 просит доступ"},
        {member_event(mod, me, {{"membership", "ban"}}, joined()), "\u2068@me:example.org\u2069 заблокирован(а)"},
        {member_event(mod, me, leave, {{"membership", "ban"}}), "\u2068@me:example.org\u2069 разблокирован(а)"},
        {member_event(me, me, leave, joined()), "\u2068@me:example.org\u2069 покинул(а) комнату"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(event_preview_text(parse(e)), text) << e.dump();
}

TEST(StateEventSentence, RoomStateKinds) {
    // Builds the state content directly, with an empty state key and without the parser. A null
    // prev stands for an event that has no previous content.
    auto sentence = [](const char* type, json content, const json* prev = nullptr) {
        return state_event_sentence(mx::OtherState{type, "", std::move(content)}, prev);
    };
    // Pinned lists are judged against the previous one: going from three to two reads as
    // unpinning, two replaced by two others as a general change, and two with no previous list as
    // pinning.
    const json three = {{"pinned", {"$a", "$b", "$c"}}}, two = {{"pinned", {"$a", "$b"}}},
               other_two = {{"pinned", {"$x", "$y"}}};
    EXPECT_EQ(sentence("m.room.create", {{"room_version", "10"}}), "создал(а) комнату");
    EXPECT_EQ(sentence("m.room.avatar", {{"url", "mxc://a/b"}}), "сменил(а) аватар комнаты");
    EXPECT_EQ(sentence("m.room.encryption", {{"algorithm", "m.megolm.v1.aes-sha2"}}), "включил(а) сквозное шифрование");
    EXPECT_EQ(sentence("m.room.name", {{"name", "Проект"}}), "переименовал(а) комнату в «\u2068Проект\u2069»");
    EXPECT_EQ(sentence("m.room.topic", {{"topic", "Про всё"}}), "сменил(а) тему: \u2068Про всё\u2069");
    // A missing or non-string field gives no sentence at all, not an empty one. In the preview
    // that turns into "Изменение комнаты", as the row for the redacted room name shows.
    EXPECT_EQ(sentence("m.room.topic", json::object()), std::nullopt);
    EXPECT_EQ(sentence("m.room.name", {{"name", 7}}), std::nullopt);
    EXPECT_EQ(sentence("m.room.pinned_events", two, &three), "открепил(а) сообщение");
    EXPECT_EQ(sentence("m.room.pinned_events", other_two, &two), "изменил(а) закреплённые сообщения");
    EXPECT_EQ(sentence("m.room.pinned_events", two), "закрепил(а) сообщение");
    // Without a pinned list there is no sentence, even though the previous content had two
    // entries; a missing list is not read as an empty one.
    EXPECT_EQ(sentence("m.room.pinned_events", json::object(), &two), std::nullopt);
    EXPECT_EQ(sentence("m.room.join_rules", {{"join_rule", "public"}}), std::nullopt);
    EXPECT_EQ(sentence("m.room.power_levels", json::object()), std::nullopt);
}

// Takes the bare content instead of a whole event. Only image, video and audio get a label here;
// m.file gives none, although event_preview_text does have a text for files.
TEST(MediaPreviewLabel, RawContents) {
    // The last rows hold a numeric msgtype, an array and a bare string: content of the wrong shape
    // must give no label and must not throw.
    const std::vector<std::pair<json, std::optional<std::string>>> cases = {
        {{{"msgtype", "m.image"}, {"body", "a.png"}, {"filename", "a.png"}}, "Фото"},
        {{{"msgtype", "m.image"}, {"body", "кот"}, {"filename", "a.png"}}, "кот"},
        {{{"msgtype", "m.image"}, {"body", "кот"}}, "Фото"},
        {{{"msgtype", "m.video"}}, "Видео"},
        {{{"msgtype", "m.audio"}, {"body", 3}, {"filename", "a.ogg"}}, "Аудио"},
        {{{"msgtype", "m.text"}, {"body", "привет"}}, std::nullopt},
        {{{"msgtype", "m.file"}, {"body", "a"}}, std::nullopt},
        {{{"msgtype", 1}}, std::nullopt},
        {json::array({1, 2}), std::nullopt},
        {json("m.image"), std::nullopt},
    };
    for (const auto& [content, label] : cases) EXPECT_EQ(media_preview_label(content), label) << content.dump();
}

}  // namespace
