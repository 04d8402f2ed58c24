// The settings operations against tools/homeserver: packs, tags and notification modes, room
// settings, roles and chat folders. Our signed-in client is "alice"; bob and alice's second device
// act through plain HTTP, and what the server holds afterwards is read back the same way.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QUrl>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include <qcoro/qcorotask.h>

#include "backend/chat_folders.h"
#include "backend/room_settings.h"
#include "backend/room_state_reads.h"
#include "backend/room_tags.h"
#include "backend/sticker_packs.h"
#include "backend/timeline.h"
#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/http/endpoint.h"
#include "session/login.h"
#include "signed_in_test.h"
#include "support/qt_wait.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"

using namespace kivo::backend;
using kivo::test::encode_segment;
using kivo::test::TestHomeserver;
using json = nlohmann::ordered_json;
using Mode = kivo::content::RoomNotifyMode;

namespace {

using kivo::test::wait_until;

// The path as Qt puts it on the wire for a request to `endpoint`.
std::string wire_path(const mx::http::Endpoint& endpoint) {
    // The host is a throwaway, needed only because an endpoint builds a full URL; just the path is
    // kept. FullyEncoded leaves the percent escapes in place, so the result can serve as a path
    // prefix for the homeserver's failure rules, which are matched against the request as sent.
    return endpoint.url(QUrl("http://h")).path(QUrl::FullyEncoded).toStdString();
}

// A pack content with one usable sticker per shortcode.
json pack_content(const std::string& name, const std::vector<std::string>& codes) {
    // Starting from an object rather than a null value makes an empty list of codes give "images":
    // {}, which is a pack without stickers and not a malformed one.
    json images = json::object();
    for (const auto& c : codes) images[c] = json{{"url", "mxc://localhost/" + c}, {"body", c}};
    json content = json{{"images", images}};
    // An empty name leaves the "pack" member out altogether. The tests use this to reach the
    // fallback names: the room's name, the state key or a fixed text.
    if (!name.empty()) content["pack"] = json{{"display_name", name}};
    return content;
}

// Reduces the packs to their ids in the order given, so one comparison checks the choice, the
// order and the absence of repeats together.
std::vector<std::string> ids_of(const std::vector<kivo::packs::StickerPack>& packs) {
    std::vector<std::string> out;
    for (const auto& p : packs) out.push_back(p.id);
    return out;
}

// Encodes a plain picture of the given size as PNG in memory. The fill is needed because a new
// QImage has uninitialised pixels, and the buffer must be open for writing before save() can put
// the encoded bytes into `out`.
QByteArray png_bytes(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return out;
}

// Fixture behind the settings tests. The operations under test go through `client_`, while
// preparation and checks go over plain HTTP: bob's token for room state, alice's second device for
// her account data, tags and push rules. A check therefore reads what the server holds and not
// what our client believes it holds.
class Settings : public kivo::test::SignedInTest {
protected:
    kivo::test::HttpAnswer raw(const std::string& method, const std::string& path, const json& body,
                               const std::string& token) {
        // Accepts every status, which suits probes and reads that may fail; use call() where
        // anything but 200 should fail the test.
        return server_.request(method, path, body, token);
    }
    json call(const std::string& method, const std::string& path, const json& body, const std::string& token) {
        auto answer = raw(method, path, body, token);
        // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. The
        // test goes on after a failure here and the caller gets whatever body came back.
        EXPECT_EQ(answer.status, 200) << method << " " << path << ": " << answer.raw.toStdString();
        return answer.body;
    }
    std::string create_room(const std::string& token, json body) {
        return call("POST", "/_matrix/client/v3/createRoom", body, token)["room_id"].get<std::string>();
    }
    std::string state_path(const std::string& room, const std::string& type, const std::string& key = "") {
        // The room and the key are percent-encoded but the type is not, so pass only types that
        // are valid in a path as they stand. With the default empty key the path ends in a slash:
        // ".../state/m.room.name/".
        return "/_matrix/client/v3/rooms/" + encode_segment(room) + "/state/" + type + "/" + encode_segment(key);
    }
    void put_state(const std::string& token, const std::string& room, const std::string& type, const std::string& key,
                   const json& content) {
        call("PUT", state_path(room, type, key), content, token);
    }
    // The content the server holds; null when it has none.
    json state_of(const std::string& room, const std::string& type, const std::string& key = "") {
        // Bob creates the rooms, so his token can read their state even where alice's cannot.
        // Every status other than 200 becomes null here, so a null result alone does not tell a
        // missing event from a refused read.
        auto answer = raw("GET", state_path(room, type, key), nullptr, bob_.access_token);
        return answer.status == 200 ? answer.body : json();
    }
    std::string account_data_path(const std::string& type) {
        return "/_matrix/client/v3/user/" + encode_segment(alice_) + "/account_data/" + type;
    }
    void put_account_data(const std::string& type, const json& content) {
        call("PUT", account_data_path(type), content, alice2_.access_token);
    }
    kivo::test::HttpAnswer account_data(const std::string& type) {
        return raw("GET", account_data_path(type), nullptr, alice2_.access_token);
    }
    json tags_of(const std::string& room) {
        return call("GET",
                    "/_matrix/client/v3/user/" + encode_segment(alice_) + "/rooms/" + encode_segment(room) + "/tags",
                    nullptr, alice2_.access_token)["tags"];
    }
    void put_tag(const std::string& room, const std::string& tag) {
        call("PUT",
             "/_matrix/client/v3/user/" + encode_segment(alice_) + "/rooms/" + encode_segment(room) + "/tags/" + tag,
             json::object(), alice2_.access_token);
    }
    // The user-defined rules the server holds for `room`: "<kind> <actions> <conditions>" each.
    std::vector<std::string> rules_of(const std::string& room) {
        // Walks the five rule kinds in a fixed order and keeps the rules whose id is the room id,
        // leaving out the server's defaults. A room that sends every message gives one entry,
        // `room ["notify"] []`, while a mute gives one that starts with "override". Rules under
        // another id would not show up here.
        auto global = call("GET", "/_matrix/client/v3/pushrules/", nullptr, alice2_.access_token)["global"];
        std::vector<std::string> out;
        for (const char* kind : {"override", "content", "room", "sender", "underride"})
            for (const auto& rule : global[kind])
                if (rule["rule_id"] == room && !rule.value("default", false))
                    out.push_back(std::string(kind) + " " + rule["actions"].dump() + " " +
                                  rule.value("conditions", json::array()).dump());
        return out;
    }
    // Injects `status` for the next matching request.
    void fail_next(const std::string& method, const std::string& prefix, int status = 403,
                   const std::string& errcode = "M_FORBIDDEN") {
        // The rule is used up by one request. Rules for the same path can be queued: with a 404
        // and then a 500 set, the first request gets the 404 and the second the 500.
        call("POST", "/_test/fail",
             json{{"method", method}, {"path_prefix", prefix}, {"count", 1}, {"status", status}, {"errcode", errcode}},
             "");
    }
    // A trap for requests that must not be made: `untouched` is true while nothing sprang it.
    void arm(const std::string& method, const std::string& prefix) { fail_next(method, prefix, 500, "M_TRAP"); }
    // Sends a request of its own that matches the armed prefix. If the operation made no such
    // request, the trap is still waiting and answers the probe with 500 and M_TRAP; otherwise the
    // probe gets some other answer. The probe springs the trap, so it must be armed again before
    // the next check, and `probe_path` has to begin with the armed prefix.
    bool untouched(const std::string& method, const std::string& probe_path) {
        auto answer = raw(method, probe_path, json::object(), alice2_.access_token);
        return answer.status == 500 && answer.body.value("errcode", "") == "M_TRAP";
    }

    // A room of bob's that alice joined and our client knows as joined.
    std::string shared_room(json body = json::object()) {
        // Any "invite" in the given body is replaced, while its other members, such as the name,
        // the version or the power levels, reach createRoom unchanged.
        body["invite"] = json::array({alice_});
        auto room = create_room(bob_.access_token, body);
        call("POST", "/_matrix/client/v3/join/" + encode_segment(room), json::object(), alice2_.access_token);
        // The join was made by the second device, so our client learns of it only by syncing.
        // Without this wait an operation could run while the room is still unknown or only an
        // invitation.
        EXPECT_TRUE(client_knows(room, [](const mx::RoomInfo& i) { return i.state == mx::RoomState::Joined; }));
        return room;
    }
    bool client_knows(const std::string& room_id, const std::function<bool(const mx::RoomInfo&)>& pred = {}) {
        // Asks again until the room is found and `pred` accepts its info, or the wait gives up and
        // returns false. Without a predicate it is enough that the room is known.
        return wait_until([&] {
            auto client = client_;
            return run([client, room_id, pred]() -> QCoro::Task<bool> {
                auto room = find_room(*client, room_id);
                co_return room && (!pred || pred(*(*room)->info()));
            });
        });
    }
    std::shared_ptr<mx::Room> room_handle(const std::string& room_id) {
        auto client = client_;
        return run([client, room_id]() -> QCoro::Task<std::shared_ptr<mx::Room>> {
            auto room = find_room(*client, room_id);
            // Gives null for a room the client has not seen yet, so call it after shared_room() or
            // client_knows() has confirmed the room.
            co_return room ? *room : nullptr;
        });
    }
    std::shared_ptr<mx::Timeline> timeline_of(const std::string& room_id) {
        auto room = room_handle(room_id);
        return run([room]() -> QCoro::Task<std::shared_ptr<mx::Timeline>> {
            // The handle is used without a check, so the room must already be known to the client.
            // A timeline that fails to open becomes null, which the tests assert on before they go
            // further.
            auto timeline = co_await room->timeline();
            co_return timeline ? *timeline : nullptr;
        });
    }
};

// ---- packs ----

TEST_F(Settings, StickerPacksComeInOrderPersonalChosenThenAskingRoomEachOnce) {
    // Two packs will matter here: "a" has no name and must borrow this room's, and "b" is also
    // chosen in the account data, so it could come up twice.
    auto asking = shared_room(json{{"name", "Кухня"}});
    auto chosen = shared_room();
    auto hidden = create_room(bob_.access_token, json::object());  // alice may not read it
    auto never = create_room(bob_.access_token, json::object());   // listed without packs: never asked
    put_state(bob_.access_token, asking, "im.ponies.room_emotes", "a", pack_content("", {"cat"}));
    put_state(bob_.access_token, asking, "im.ponies.room_emotes", "b", pack_content("Второй", {"dog"}));
    // A pack without images has nothing to send, so "c" must be missing from the result although
    // it belongs to the asking room.
    put_state(bob_.access_token, asking, "im.ponies.room_emotes", "c", json{{"images", json::object()}});
    put_state(bob_.access_token, chosen, "im.ponies.room_emotes", "c1", pack_content("Избранный", {"owl"}));
    // Only "c1" is listed for this room below. "c2" shows that choosing one pack does not bring in
    // the room's others.
    put_state(bob_.access_token, chosen, "im.ponies.room_emotes", "c2", pack_content("Не выбран", {"fox"}));
    put_state(bob_.access_token, hidden, "im.ponies.room_emotes", "h", pack_content("Скрытый", {"bat"}));
    put_account_data("im.ponies.user_emotes", pack_content("", {"me"}));
    // The order of insertion matters, because ordered_json keeps it and the chosen packs are
    // expected in that order. The malformed room id and the unreadable room stand between valid
    // entries to show that they are skipped without ending the load.
    json rooms = json::object();
    rooms[chosen] = json{{"c1", json::object()}};
    rooms["not a room id"] = json{{"x", json::object()}};
    rooms[hidden] = json{{"h", json::object()}};
    rooms[never] = json::object();
    rooms[asking] = json{{"b", json::object()}};
    put_account_data("im.ponies.emote_rooms", json{{"rooms", rooms}});
    // The trap covers every GET below this room, whichever state request the loader might use. The
    // room is listed with an empty object, so there is no pack to look for in it.
    arm("GET", wire_path(mx::http::Endpoint::client_v3({"rooms", never})));

    auto client = client_;
    auto loaded = run([client, asking] { return load_sticker_packs(client, asking); });
    ASSERT_TRUE(loaded) << loaded.error().display();
    // The personal pack comes first, then the chosen ones in listed order (c1, then b), then what
    // is left of the asking room. "b" was already taken as a chosen pack, so only "a" follows, and
    // that is why b stands before a although the keys sort the other way.
    EXPECT_EQ(ids_of(*loaded), (std::vector<std::string>{"user", chosen + "|c1", asking + "|b", asking + "|a"}));
    EXPECT_EQ((*loaded)[0].name, "Личные стикеры");
    // A pack without a name of its own is named after the room.
    EXPECT_EQ((*loaded)[3].name, "Кухня");
    EXPECT_EQ((*loaded)[2].name, "Второй");
    EXPECT_TRUE(untouched("GET", "/_matrix/client/v3/rooms/" + encode_segment(never) + "/state"));
}

TEST_F(Settings, StickerPacksWithoutAccountDataOrUsablePersonalPackGiveTheRoomsOwn) {
    auto asking = shared_room();
    // An empty state key is valid and is kept in the pack's id, which then ends with the bare
    // separator.
    put_state(bob_.access_token, asking, "im.ponies.room_emotes", "", pack_content("", {"cat"}));
    auto client = client_;
    auto loaded = run([client, asking] { return load_sticker_packs(client, asking); });
    ASSERT_TRUE(loaded) << loaded.error().display();
    ASSERT_EQ(ids_of(*loaded), std::vector<std::string>{asking + "|"});
    EXPECT_EQ((*loaded)[0].name, "Стикеры");  // no room name, empty state key

    // Broken personal pack and a chosen-rooms list of the wrong shape change nothing.
    put_account_data("im.ponies.user_emotes", json{{"images", json{{"x", json{{"url", 5}}}}}});
    // "rooms" should be an object keyed by room id, and here it is an array. The wrong shape
    // counts as nothing chosen, so the asking room's pack still appears once and the load
    // succeeds.
    put_account_data("im.ponies.emote_rooms", json{{"rooms", json::array({asking})}});
    loaded = run([client, asking] { return load_sticker_packs(client, asking); });
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(ids_of(*loaded), std::vector<std::string>{asking + "|"});
}

TEST_F(Settings, StickerPacksFailOnlyWhenTheAskingRoomCannotBeRead) {
    auto unreadable = create_room(bob_.access_token, json::object());
    // With a usable personal pack present, the loader has something it could return. The failure
    // below shows that an unreadable asking room is reported and not hidden behind a partial list,
    // unlike an unreadable chosen room.
    put_account_data("im.ponies.user_emotes", pack_content("", {"me"}));
    auto client = client_;
    auto loaded = run([client, unreadable] { return load_sticker_packs(client, unreadable); });
    ASSERT_FALSE(loaded);
    const auto* http = mx::http_of(loaded.error());
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->status, 403);
}

TEST_F(Settings, RoomStateReadsNameTheirPacksAndSkipBadOnes) {
    auto room = shared_room();
    put_state(bob_.access_token, room, "m.room.name", "", json{{"name", 7}});
    put_state(bob_.access_token, room, "im.ponies.room_emotes", "k1", pack_content("", {"a"}));
    // "k2" has a pack member but no images, so it is dropped and the result holds k1 and k3 only.
    put_state(bob_.access_token, room, "im.ponies.room_emotes", "k2", json{{"pack", json::object()}});
    put_state(bob_.access_token, room, "im.ponies.room_emotes", "k3", pack_content("Третий", {"b"}));
    auto client = client_;
    auto packs = run([client, room] { return fetch_room_state(client, room); });
    ASSERT_TRUE(packs) << packs.error().display();
    ASSERT_EQ(packs->size(), 2u);
    EXPECT_EQ((*packs)[0].first, "k1");
    EXPECT_EQ((*packs)[0].second.name, "k1");  // the name is not a string: no room name
    EXPECT_EQ((*packs)[1].second.id, room + "|k3");
    EXPECT_EQ((*packs)[1].second.name, "Третий");
}

TEST_F(Settings, AnUnnamedPackTakesTheNameOfTheRoomNotOfAnotherNameEvent) {
    auto room = shared_room();
    // A name event under another state key comes first and is no room name.
    put_state(bob_.access_token, room, "m.room.name", "aside", json{{"name", "Чужое"}});
    put_state(bob_.access_token, room, "im.ponies.room_emotes", "k1", pack_content("", {"a"}));
    auto client = client_;
    auto read = [&] { return run([client, room] { return fetch_room_state(client, room); }); };
    auto before = read();
    ASSERT_TRUE(before && before->size() == 1u);
    // An unnamed pack tries the name of the room first and then its own state key. Only a name
    // event with an empty state key counts as the room's name, so "aside" is passed over and the
    // key "k1" is used until the real name is set below.
    EXPECT_EQ((*before)[0].second.name, "k1");
    put_state(bob_.access_token, room, "m.room.name", "", json{{"name", "Кухня"}});
    auto after = read();
    ASSERT_TRUE(after && after->size() == 1u);
    EXPECT_EQ((*after)[0].second.name, "Кухня");
}

TEST_F(Settings, StateContentTellsAbsentFromFailed) {
    auto room = shared_room();
    auto client = client_;
    auto read = [&](std::string type) {
        return run([client, room, type] { return fetch_state_content(client, room, type); });
    };
    // The result has two layers: the outer one tells whether the read worked and the inner one
    // whether the event exists. A new room already has power levels, so both are set here.
    auto levels = read("m.room.power_levels");
    ASSERT_TRUE(levels && *levels);
    EXPECT_EQ((**levels)["users"][bob_.user_id], 100);
    // Nobody wrote this event, so the read succeeds with an empty inner value. Callers may treat
    // that as "none yet", which they must not do with a failure.
    auto absent = read("in.cinny.room.power_level_tags");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    // A 404 that is not M_NOT_FOUND, a refusal and a cut connection are failures.
    const auto path = wire_path(mx::http::Endpoint::client_v3({"rooms", room, "state", "m.room.topic", ""}));
    // The status alone does not decide. A 404 means absent only together with M_NOT_FOUND; with
    // another code the server may not have looked for the event at all.
    fail_next("GET", path, 404, "M_UNRECOGNIZED");
    EXPECT_FALSE(read("m.room.topic"));
    fail_next("GET", path, 403, "M_FORBIDDEN");
    EXPECT_FALSE(read("m.room.topic"));
    // Qt sends a GET again by itself, more than once, when a connection closes without an answer.
    call("POST", "/_test/fail", json{{"path_prefix", path}, {"count", 10}, {"drop_connection", true}}, "");
    auto cut = read("m.room.topic");
    EXPECT_FALSE(cut) << (cut && *cut ? (*cut)->dump() : "absent");
}

// Needs no server: the picker is a plain function over JSON. It has to pass over entries that are
// not objects, lack a state key, have emptied content or carry a type that only begins like the
// right one.
TEST(RoomStateEvents, EditablePacksArePickedOutOfAnyList) {
    const json good = json{
        {"type", "im.ponies.room_emotes"}, {"state_key", "k"}, {"content", pack_content("P", {"a"})}};
    struct Case {
        const char* what;
        json events;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"not a list", json{{"type", "im.ponies.room_emotes"}}, {}},
        {"entries of every shape",
         json::array(
             {1, "text", json::array(), json{{"type", 5}}, json{{"type", "m.room.name"}},
              json{{"type", "im.ponies.room_emotes"}, {"content", pack_content("", {"a"})}},
              json{{"type", "im.ponies.room_emotes"}, {"state_key", "gone"}, {"content", json::object()}},
              json{{"type", "im.ponies.room_emotes."}, {"state_key", "x"}, {"content", pack_content("", {"a"})}},
              good}),
         {"k"}},
        {"two packs",
         json::array(
             {good, json{{"type", "im.ponies.room_emotes"}, {"state_key", ""}, {"content", pack_content("", {"b"})}}}),
         {"k", ""}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> keys;
        // The cursor is carried from call to call. Each call resumes where the last one stopped,
        // skips what is unusable and returns an empty value at the end of the list, which ends the
        // loop.
        std::size_t next = 0;
        while (auto pack = next_editable_room_pack(c.events, next)) keys.push_back(pack->key);
        EXPECT_EQ(keys, c.keys) << c.what;
    }
}

TEST_F(Settings, RoomPacksSortByLowerCasedNameKeepingServerOrderAndSaveAndDelete) {
    // With state_default at 0, alice may write pack events at her ordinary level of 0. Without the
    // override both the save and the delete below would be refused.
    auto room = shared_room(json{{"power_level_content_override", json{{"state_default", 0}}}});
    // The server lists state by key; names that differ only in case keep that order.
    put_state(bob_.access_token, room, "im.ponies.room_emotes", "k1", pack_content("beta", {"a"}));
    put_state(bob_.access_token, room, "im.ponies.room_emotes", "k2", pack_content("Alpha", {"a"}));
    put_state(bob_.access_token, room, "im.ponies.room_emotes", "k3", pack_content("alpha", {"a"}));
    put_state(bob_.access_token, room, "im.ponies.room_emotes", "k4", pack_content("Beta", {"a"}));
    put_state(bob_.access_token, room, "im.ponies.room_emotes", "k5", json::object());  // deleted
    auto timeline = timeline_of(room);
    ASSERT_TRUE(timeline);
    auto loaded = run([timeline] { return load_room_packs(timeline); });
    ASSERT_TRUE(loaded) << loaded.error().display();
    std::vector<std::string> keys;
    for (const auto& p : *loaded) keys.push_back(p.key);
    // The lower-cased names of k1 to k4 are beta, alpha, alpha and beta. Sorting gives k2 and k3
    // for alpha, then k1 and k4 for beta, with equal names left in the server's order. "k5" has
    // empty content and is not listed.
    EXPECT_EQ(keys, (std::vector<std::string>{"k2", "k3", "k1", "k4"}));

    auto pack = (*loaded)[0];
    pack.display_name = "Омега";
    auto saved = run([timeline, pack] { return save_room_pack(timeline, pack); });
    ASSERT_TRUE(saved) << saved.error().display();
    // The save sends the whole content under the pack's own key, so the stored event must equal
    // the serialised pack exactly, with the new name and the old sticker.
    EXPECT_EQ(state_of(room, "im.ponies.room_emotes", "k2"), kivo::packs::write_pack_content(pack));

    auto deleted = run([timeline] { return delete_room_pack(timeline, "k1"); });
    ASSERT_TRUE(deleted) << deleted.error().display();
    // Matrix has no way to remove a state event, so a deletion overwrites it with an empty object.
    // The event itself still exists, which is why this is {} and not null.
    EXPECT_EQ(state_of(room, "im.ponies.room_emotes", "k1"), json::object());
}

TEST_F(Settings, PackWritesWithoutTheRightFail) {
    // Alice has level 0 and state events need 50 here, so the server refuses her writes with
    // M_FORBIDDEN.
    auto room = shared_room(json{{"power_level_content_override", json{{"state_default", 50}}}});
    auto timeline = timeline_of(room);
    ASSERT_TRUE(timeline);
    auto deleted = run([timeline] { return delete_room_pack(timeline, "k"); });
    ASSERT_FALSE(deleted);
    ASSERT_NE(mx::http_of(deleted.error()), nullptr);
    EXPECT_EQ(mx::http_of(deleted.error())->errcode, "M_FORBIDDEN");
    EXPECT_TRUE(state_of(room, "im.ponies.room_emotes", "k").is_null());
}

TEST_F(Settings, PackImagesArePreparedAndUploadedWithTheirInfo) {
    auto room = shared_room();
    auto timeline = timeline_of(room);
    ASSERT_TRUE(timeline);
    auto runtime = rt();
    auto write = [this](const std::string& name, const QByteArray& bytes) {
        auto path = dir_.path() / name;
        // The stream is a temporary and closes at the end of this statement, so the bytes are on
        // disk before the upload opens the file.
        std::ofstream(path, std::ios::binary).write(bytes.constData(), bytes.size());
        return path;
    };

    // Larger than a pack image: shrunk to fit 512 x 512 and sent as PNG.
    auto big = write("большой.png", png_bytes(1024, 256));
    auto uploaded = run([runtime, timeline, big] { return upload_pack_image(runtime, timeline, big); });
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    EXPECT_EQ(uploaded->url.rfind("mxc://", 0), 0u) << uploaded->url;
    EXPECT_EQ(uploaded->file_name, "большой.png");
    ASSERT_TRUE(uploaded->info.is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : uploaded->info.items()) keys.push_back(k);
    // ordered_json keeps the order in which members were added, so this checks both that nothing
    // else is in the info and that the order is as expected.
    EXPECT_EQ(keys, (std::vector<std::string>{"w", "h", "mimetype", "size"}));
    // The longer side sets the scale: 1024 to 512 is one half, so the height goes from 256 to 128
    // and the proportions stay.
    EXPECT_EQ(uploaded->info["w"], 512);
    EXPECT_EQ(uploaded->info["h"], 128);
    EXPECT_EQ(uploaded->info["mimetype"], "image/png");
    EXPECT_GT(uploaded->info["size"].get<std::int64_t>(), 0);

    // Not an image: the preparation's own text, and nothing is uploaded.
    auto fake = write("fake.png", QByteArray("not a picture at all"));
    arm("POST", "/_matrix/media/");
    auto refused = run([runtime, timeline, fake] { return upload_pack_image(runtime, timeline, fake); });
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("Не удалось прочитать «fake.png»"), std::string::npos)
        << refused.error().display();
    EXPECT_TRUE(untouched("POST", "/_matrix/media/v3/upload"));

    // A refused upload is the operation's error.
    fail_next("POST", "/_matrix/media/v3/upload", 413, "M_TOO_LARGE");
    // At 16 x 16 the picture passes the preparation, so the failure below can only come from the
    // server's refusal.
    auto small = write("small.png", png_bytes(16, 16));
    auto too_large = run([runtime, timeline, small] { return upload_pack_image(runtime, timeline, small); });
    ASSERT_FALSE(too_large);
    ASSERT_NE(mx::http_of(too_large.error()), nullptr);
    EXPECT_EQ(mx::http_of(too_large.error())->errcode, "M_TOO_LARGE");
}

// ---- tags and notification modes ----

TEST_F(Settings, PinningSetsFavouriteAndDropsLowPriority) {
    auto plain = shared_room();
    auto low = shared_room();
    put_tag(low, "m.lowpriority");
    // The deletion of the low priority tag depends on the client knowing about it. The tag was set
    // by the other device, so without this wait the pin could take the room for one without tags.
    ASSERT_TRUE(client_knows(low, [](const mx::RoomInfo& i) { return i.is_low_priority; }));
    auto client = client_;

    // A room without tags: one PUT, no deletion.
    arm("DELETE", "/_matrix/client/v3/user/");
    auto pinned = run([client, plain] { return set_room_tag(client, plain, true); });
    ASSERT_TRUE(pinned) << pinned.error().display();
    EXPECT_EQ(tags_of(plain), (json{{"m.favourite", json::object()}}));
    // The probe would delete a tag in a room called "x". The trap answers it first, so nothing is
    // changed by asking.
    EXPECT_TRUE(untouched("DELETE", "/_matrix/client/v3/user/" + encode_segment(alice_) + "/rooms/x/tags/probe"));

    // Two requests are expected this time: the favourite is set and then the low priority tag is
    // removed, so the room is not left with both.
    pinned = run([client, low] { return set_room_tag(client, low, true); });
    ASSERT_TRUE(pinned) << pinned.error().display();
    EXPECT_EQ(tags_of(low), (json{{"m.favourite", json::object()}}));

    // Unpinning removes the favourite only, also where there is none, and never restores low priority.
    auto unpinned = run([client, low] { return set_room_tag(client, low, false); });
    ASSERT_TRUE(unpinned) << unpinned.error().display();
    EXPECT_EQ(tags_of(low), json::object());
    auto again = run([client, low] { return set_room_tag(client, low, false); });
    EXPECT_TRUE(again) << again.error().display();
}

TEST_F(Settings, RefusedTagChangesAreFailures) {
    auto low = shared_room();
    put_tag(low, "m.lowpriority");
    ASSERT_TRUE(client_knows(low, [](const mx::RoomInfo& i) { return i.is_low_priority; }));
    auto client = client_;

    fail_next("PUT", "/_matrix/client/v3/user/");
    auto pinned = run([client, low] { return set_room_tag(client, low, true); });
    EXPECT_FALSE(pinned);
    // When the favourite cannot be set, the low priority tag must stay. Removing it anyway would
    // leave the room with neither tag after a failed pin.
    EXPECT_EQ(tags_of(low), (json{{"m.lowpriority", json::object()}}));

    // The favourite stays, low priority too, and the run still reports the failure.
    fail_next("DELETE", "/_matrix/client/v3/user/");
    pinned = run([client, low] { return set_room_tag(client, low, true); });
    EXPECT_FALSE(pinned);
    // ordered_json compares objects member by member in order, so the favourite is listed second
    // here: it was added after the tag that was already there.
    EXPECT_EQ(tags_of(low), (json{{"m.lowpriority", json::object()}, {"m.favourite", json::object()}}));

    arm("PUT", "/_matrix/client/v3/user/");
    // The client does not know this room, so the operation ends with its own message and never
    // gets as far as a request, which the trap on PUT confirms.
    auto unknown = run([client] { return set_room_tag(client, "!nowhere:localhost", true); });
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "комната не найдена");
    EXPECT_TRUE(untouched("PUT", "/_matrix/client/v3/user/" + encode_segment(alice_) + "/rooms/x/tags/probe"));
}

TEST_F(Settings, NotificationModesAreTheRoomsPushRules) {
    auto room = shared_room();
    auto client = client_;
    auto set = [&](Mode mode) {
        auto r = run([client, room, mode] { return set_room_notification_mode(client, room, mode); });
        EXPECT_TRUE(r) << r.error().display();
    };
    // The conditions are compared as dumped text, so the order of kind, key and pattern matters as
    // much as their values.
    const std::string room_condition =
        json::array({json{{"kind", "event_match"}, {"key", "room_id"}, {"pattern", room}}}).dump();
    struct Case {
        Mode mode;
        std::vector<std::string> rules;
    };
    // The cases run one after another on the same room, so each also checks the move away from the
    // mode before it. Mentions-only is a room rule with no actions, which quiets ordinary messages
    // while override rules for mentions still go ahead of it. A mute has to be an override itself
    // to silence those too, and must be gone once another mode is set.
    const Case cases[] = {
        {Mode::MentionsOnly, {"room [] []"}},
        {Mode::AllMessages, {"room [\"notify\"] []"}},
        {Mode::Muted, {"override [] " + room_condition}},
        // Straight after mute, before any sync: the override must still go.
        {Mode::AllMessages, {"room [\"notify\"] []"}},
        {Mode::Muted, {"override [] " + room_condition}},
        {Mode::MentionsOnly, {"room [] []"}},
        {Mode::Default, {}},
    };
    for (const auto& c : cases) {
        set(c.mode);
        EXPECT_EQ(rules_of(room), c.rules) << static_cast<int>(c.mode);
    }
}

TEST_F(Settings, NotificationModeUnchangedSendsNothingAndRefusalsFail) {
    auto room = shared_room();
    auto client = client_;
    // Unlike the helper of the same name in the previous test, this one hands back the result,
    // because some of the calls are meant to fail.
    auto set = [&](Mode mode) {
        return run([client, room, mode] { return set_room_notification_mode(client, room, mode); });
    };
    const std::string rules = "/_matrix/client/v3/pushrules/global/";
    const std::string probe = rules + "room/%21probe%3Alocalhost";

    // Both methods are trapped, since a mode change may write a rule, delete one or do both.
    arm("PUT", rules);
    arm("DELETE", rules);
    EXPECT_TRUE(set(Mode::Default));  // no rules: nothing to delete
    EXPECT_TRUE(untouched("PUT", probe));
    EXPECT_TRUE(untouched("DELETE", probe));

    ASSERT_TRUE(set(Mode::Muted));
    // The probes above used up the first traps, and the mute had to go through untrapped, so both
    // are set again for the repeated call.
    arm("PUT", rules);
    arm("DELETE", rules);
    EXPECT_TRUE(set(Mode::Muted));
    EXPECT_TRUE(untouched("PUT", probe));
    EXPECT_TRUE(untouched("DELETE", probe));

    fail_next("PUT", rules);
    // Leaving a mute means writing the room rule and removing the override. The refused write must
    // leave the override in place, or the room would become loud after a change that was reported
    // as failed.
    auto refused = set(Mode::AllMessages);
    ASSERT_FALSE(refused);
    EXPECT_EQ(mx::http_of(refused.error())->status, 403);
    EXPECT_EQ(rules_of(room).size(), 1u);
    EXPECT_EQ(rules_of(room)[0].rfind("override ", 0), 0u);

    fail_next("DELETE", rules);
    // Going back to the default only removes rules, so a refused deletion leaves the mute exactly
    // as it was.
    EXPECT_FALSE(set(Mode::Default));
    EXPECT_EQ(rules_of(room).size(), 1u);

    // The mode is worked out against the rules as the server has them now. When they cannot be
    // read the change fails, because without them it is unknown which rules must go.
    fail_next("GET", "/_matrix/client/v3/pushrules", 500, "M_UNKNOWN");
    EXPECT_FALSE(set(Mode::AllMessages));
}

// ---- room settings ----

TEST_F(Settings, RoomEditPermissionsFollowPowerLevels) {
    // Only the topic is lowered to 0. Alice has level 0, so she may edit that and neither the name
    // nor the avatar, which stay at the default requirement.
    auto room = shared_room(json{{"name", "Комната"},
                                 {"topic", "О разном"},
                                 {"power_level_content_override", json{{"events", json{{"m.room.topic", 0}}}}}});
    auto handle = room_handle(room);
    auto info = run([handle] { return room_edit_permissions(handle); });
    ASSERT_TRUE(info);
    // The middle flag is the topic's and is the only true one.
    EXPECT_EQ(*info, (RoomEditInfo{"Комната", "О разном", false, true, false}));

    // shared_room() would join alice, and this part needs her to stay invited. There is nothing to
    // edit in a room she has not joined, so the result is empty.
    auto invited = create_room(bob_.access_token, json{{"invite", json::array({alice_})}});
    ASSERT_TRUE(client_knows(invited, [](const mx::RoomInfo& i) { return i.state == mx::RoomState::Invited; }));
    auto invite = room_handle(invited);
    EXPECT_FALSE(run([invite] { return room_edit_permissions(invite); }));
}

TEST_F(Settings, RoomSettingsSaveEachFieldAndReportOneLinePerFailure) {
    // The name keeps its default requirement, which alice does not meet, so exactly one of the
    // three fields below is bound to fail.
    auto room = shared_room(
        json{{"power_level_content_override", json{{"events", json{{"m.room.topic", 0}, {"m.room.avatar", 0}}}}}});
    auto handle = room_handle(room);
    auto runtime = rt();
    const std::string png = png_bytes(40, 30).toStdString();
    auto failures = run([runtime, handle, png] {
        return save_room_settings(runtime, handle, std::string("Новое"), std::string("Тема"), png);
    });
    // The fields are saved independently: the refused name gives one line, and the topic and the
    // avatar are still written after it.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind("название — ", 0), 0u) << failures[0];
    EXPECT_NE(failures[0].find("M_FORBIDDEN"), std::string::npos) << failures[0];
    EXPECT_TRUE(state_of(room, "m.room.name").is_null());
    EXPECT_EQ(state_of(room, "m.room.topic"), (json{{"topic", "Тема"}}));
    auto avatar = state_of(room, "m.room.avatar");
    // The input was PNG. The avatar is re-encoded before the upload, so the event names JPEG.
    EXPECT_EQ(avatar["info"]["mimetype"], "image/jpeg");
    EXPECT_EQ(avatar["url"].get<std::string>().rfind("mxc://", 0), 0u);

    // An empty topic is sent as one.
    failures = run(
        [runtime, handle] { return save_room_settings(runtime, handle, std::nullopt, std::string(), std::nullopt); });
    EXPECT_TRUE(failures.empty());
    // A missing value means "leave this field alone" and an empty string means "clear it". Only
    // the topic was given, so the other two fields must not be sent.
    EXPECT_EQ(state_of(room, "m.room.topic"), (json{{"topic", ""}}));
}

TEST_F(Settings, RoomSettingsWithNothingGivenSendNothingAndABadImageIsNotUploaded) {
    auto room = shared_room(
        json{{"power_level_content_override", json{{"events", json{{"m.room.name", 0}, {"m.room.avatar", 0}}}}}});
    auto handle = room_handle(room);
    auto runtime = rt();
    arm("PUT", "/_matrix/client/v3/rooms/");
    auto failures = run(
        [runtime, handle] { return save_room_settings(runtime, handle, std::nullopt, std::nullopt, std::nullopt); });
    EXPECT_TRUE(failures.empty());
    // The probe writes an unrelated state type below the trapped prefix. The trap answers before
    // the write takes effect, so the room's state stays as it was.
    EXPECT_TRUE(untouched("PUT", state_path(room, "org.example.probe")));

    // Both upload paths are trapped, so the check does not depend on which of them the client
    // prefers.
    arm("POST", "/_matrix/media/");
    arm("POST", "/_matrix/client/v1/media/");
    failures = run([runtime, handle] {
        return save_room_settings(runtime, handle, std::nullopt, std::nullopt, std::string("not an image"));
    });
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind("аватар — Не удалось прочитать изображение: ", 0), 0u) << failures[0];
    // The prefix alone is not enough: the line must go on with a reason after the colon.
    EXPECT_GT(failures[0].size(), std::string("аватар — Не удалось прочитать изображение: ").size());
    EXPECT_TRUE(untouched("POST", "/_matrix/media/v3/upload"));
    EXPECT_TRUE(untouched("POST", "/_matrix/client/v1/media/upload"));
    EXPECT_TRUE(state_of(room, "m.room.avatar").is_null());

    // A refused upload is the avatar's own line.
    fail_next("POST", "/_matrix/media/v3/upload", 413, "M_TOO_LARGE");
    const std::string png = png_bytes(8, 8).toStdString();
    failures = run(
        [runtime, handle, png] { return save_room_settings(runtime, handle, std::string("Имя"), std::nullopt, png); });
    ASSERT_EQ(failures.size(), 1u) << failures[0];
    EXPECT_EQ(failures[0].rfind("аватар — ", 0), 0u) << failures[0];
    // A failed avatar does not hold back the name, even though both were given in the same call.
    EXPECT_EQ(state_of(room, "m.room.name"), (json{{"name", "Имя"}}));
}

// ---- roles ----

TEST_F(Settings, RolesLoadLevelsTagsAndVersion12Creators) {
    // Two rooms that differ only in version. From version 12 on, creators stand above all power
    // levels and are not listed among the users; in version 11 the creator is an ordinary user
    // with level 100.
    auto v12 = shared_room(json{{"room_version", "12"}});
    auto v11 = shared_room(json{{"room_version", "11"}});
    put_state(bob_.access_token, v12, "in.cinny.room.power_level_tags", "", json{{"100", json{{"name", "Хозяин"}}}});
    // The creators are looked for only in rooms of version 12, so the client has to know the
    // version before the load.
    ASSERT_TRUE(client_knows(v12, [](const mx::RoomInfo& i) { return i.version == "12"; }));
    auto h12 = room_handle(v12);
    auto h11 = room_handle(v11);

    auto loaded = run([h12] { return load_roles(h12); });
    // Two layers again: an error when something could not be read, and an empty value when the
    // room has no roles to show, as for an invitation. Both must be ruled out before the context
    // is used.
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().display());
    const auto& ctx = **loaded;
    EXPECT_EQ(ctx.own_user_id, alice_);
    EXPECT_EQ(ctx.creators, std::set<std::string>{bob_.user_id});
    EXPECT_EQ(ctx.role_tags, (json{{"100", json{{"name", "Хозяин"}}}}));
    EXPECT_TRUE(ctx.role_tags_loaded);
    EXPECT_TRUE(ctx.power_levels.contains("events"));

    loaded = run([h11] { return load_roles(h11); });
    ASSERT_TRUE(loaded && *loaded);
    // No creators in version 11. Bob's rank shows in the users map instead, checked below, and the
    // missing tags event counts as loaded and empty.
    EXPECT_TRUE((*loaded)->creators.empty());
    EXPECT_EQ((*loaded)->role_tags, json::object());
    EXPECT_TRUE((*loaded)->role_tags_loaded);
    EXPECT_EQ((*loaded)->power_levels["users"][bob_.user_id], 100);
}

TEST_F(Settings, RolesLoadFailuresAndAbsentLevels) {
    auto room = shared_room();
    auto handle = room_handle(room);
    auto levels_path = wire_path(mx::http::Endpoint::client_v3({"rooms", room, "state", "m.room.power_levels", ""}));
    auto tags_path = wire_path(
        mx::http::Endpoint::client_v3({"rooms", room, "state", "in.cinny.room.power_level_tags", ""}));

    // Without the event the creator (bob) holds 100, and a save made on it keeps that.
    fail_next("GET", levels_path, 404, "M_NOT_FOUND");
    auto loaded = run([handle] { return load_roles(handle); });
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().display());
    // An absent event does not mean that everybody has level 0. The levels the protocol implies
    // are filled in, with bob at 100, so that a table built from them does not drop him on the
    // next save.
    EXPECT_EQ((*loaded)->power_levels, kivo::roles::implied_power_levels(bob_.user_id));
    EXPECT_EQ(kivo::roles::RoleTable(**loaded).context.user_level(bob_.user_id), 100);

    fail_next("GET", levels_path, 403, "M_FORBIDDEN");
    loaded = run([handle] { return load_roles(handle); });
    EXPECT_FALSE(loaded);

    // Only an absent tags event is "no tags": any other failure fails the load, so no save can
    // write tags rebuilt from nothing over the room's names and colours.
    struct TagFailure {
        int status;
        const char* errcode;
    };
    for (const auto& f :
         {TagFailure{500, "M_UNKNOWN"}, TagFailure{403, "M_FORBIDDEN"}, TagFailure{404, "M_UNRECOGNIZED"}}) {
        fail_next("GET", tags_path, f.status, f.errcode);
        loaded = run([handle] { return load_roles(handle); });
        ASSERT_FALSE(loaded) << f.errcode;
        EXPECT_EQ(mx::http_of(loaded.error())->status, f.status);
        // The front of the chain is the outermost text, which says what failed, while http_of()
        // still finds the server's answer underneath it.
        EXPECT_EQ(loaded.error().chain().front(), "названия ролей не загрузились");
    }
    fail_next("GET", tags_path, 404, "M_NOT_FOUND");
    loaded = run([handle] { return load_roles(handle); });
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->role_tags, json::object());
    EXPECT_TRUE((*loaded)->role_tags_loaded);

    auto invited = create_room(bob_.access_token, json{{"invite", json::array({alice_})}});
    ASSERT_TRUE(client_knows(invited, [](const mx::RoomInfo& i) { return i.state == mx::RoomState::Invited; }));
    auto invite = room_handle(invited);
    loaded = run([invite] { return load_roles(invite); });
    ASSERT_TRUE(loaded);
    // An invitation gives success with no value, so a caller can tell "no roles to show here" from
    // a failed load.
    EXPECT_FALSE(*loaded);
}

TEST_F(Settings, PowerLevelsSaveBeforeTagsAndStopAtTheFirstFailure) {
    auto room = create_room(bob_.access_token, json{{"invite", json::array({alice_})}});
    call("POST", "/_matrix/client/v3/join/" + encode_segment(room), json::object(), alice2_.access_token);
    auto levels = state_of(room, "m.room.power_levels");
    // A state event is replaced as a whole, so alice is added to the content read back from the
    // server. Sending her entry alone would wipe bob's level and all the other settings.
    levels["users"][alice_] = 100;
    put_state(bob_.access_token, room, "m.room.power_levels", "", levels);
    ASSERT_TRUE(client_knows(room, [](const mx::RoomInfo& i) { return i.state == mx::RoomState::Joined; }));
    auto handle = room_handle(room);
    const auto levels_path = wire_path(
        mx::http::Endpoint::client_v3({"rooms", room, "state", "m.room.power_levels", ""}));

    kivo::roles::PowerLevelSaveRequest only_tags;
    only_tags.role_tags = json{{"50", json{{"name", "Смотритель"}, {"color", "#112233"}}}};
    // `only_tags` leaves the power levels unset, and an unset half must not be sent at all.
    arm("PUT", levels_path);
    auto saved = run([handle, only_tags] { return save_power_levels(handle, only_tags); });
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(state_of(room, "in.cinny.room.power_level_tags"), *only_tags.role_tags);
    EXPECT_TRUE(untouched("PUT", levels_path));

    kivo::roles::PowerLevelSaveRequest both;
    both.base_power_levels = levels;
    // The base is the content the edit started from. The save compares it with the edited copy, so
    // the one difference here, events_default at 10, is what gets written.
    both.power_levels = levels;
    (*both.power_levels)["events_default"] = 10;
    both.base_role_tags = *only_tags.role_tags;  // made on the tags saved above
    both.role_tags = json{{"10", json{{"name", "Голос"}}}};
    fail_next("PUT", levels_path);
    saved = run([handle, both] { return save_power_levels(handle, both); });
    ASSERT_FALSE(saved);
    // The levels go first, and their refusal ends the save. Writing the names anyway would label
    // level 10 while the levels still know nothing of it.
    EXPECT_EQ(state_of(room, "in.cinny.room.power_level_tags"), *only_tags.role_tags);

    saved = run([handle, both] { return save_power_levels(handle, both); });
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(state_of(room, "m.room.power_levels")["events_default"], 10);
    // The base held "50" and the edited tags hold only "10", so "50" counts as removed and "10" as
    // added. The server ends with "10" alone.
    EXPECT_EQ(state_of(room, "in.cinny.room.power_level_tags"), *both.role_tags);
}

// Another admin changes levels and tags between the load and the save: the save writes only
// what this user changed, on top of theirs.
TEST_F(Settings, PowerLevelSavesMergeIntoTheServersNewestContent) {
    auto room = create_room(bob_.access_token, json{{"invite", json::array({alice_})}});
    call("POST", "/_matrix/client/v3/join/" + encode_segment(room), json::object(), alice2_.access_token);
    auto levels = state_of(room, "m.room.power_levels");
    levels["users"][alice_] = 100;
    put_state(bob_.access_token, room, "m.room.power_levels", "", levels);
    put_state(bob_.access_token, room, "in.cinny.room.power_level_tags", "", json{{"50", json{{"name", "Модер"}}}});
    ASSERT_TRUE(client_knows(room, [](const mx::RoomInfo& i) { return i.state == mx::RoomState::Joined; }));
    auto handle = room_handle(room);
    // This load fixes the base: one tag for level 50, and no trace of the kick level or of carol
    // that bob adds later.
    auto loaded = run([handle] { return load_roles(handle); });
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().display());
    kivo::roles::RoleTable table(**loaded);
    table.set_permission({kivo::roles::PermissionKind::TopLevel, "invite"}, "level:50");
    for (auto& role : table.roles) {
        if (role.id == "level:50") role.name = "Смотритель";
    }
    // The request carries the loaded content along with the edited one, so the save can tell this
    // user's changes from values that were merely loaded.
    auto request = table.build_save_request();
    ASSERT_TRUE(request);

    // Bob edits after the request was built. From here on the request is out of date on purpose,
    // and sending it unmerged would undo his changes.
    auto theirs = state_of(room, "m.room.power_levels");
    theirs["kick"] = 75;
    theirs["users"][bob_.user_id] = 100;
    theirs["users"]["@carol:localhost"] = 20;
    put_state(bob_.access_token, room, "m.room.power_levels", "", theirs);
    put_state(bob_.access_token, room, "in.cinny.room.power_level_tags", "",
              json{{"50", json{{"name", "Модер"}}}, {"20", json{{"name", "Гость"}}}});

    auto saved = run([handle, r = *request] { return save_power_levels(handle, r); });
    ASSERT_TRUE(saved) << saved.error().display();
    // Each value comes from whoever changed it. Invite was changed only by us and becomes 50,
    // while kick at 75 and carol at 20 were changed only by bob and stay, although our request
    // knows neither.
    auto now = state_of(room, "m.room.power_levels");
    EXPECT_EQ(now["invite"], 50);
    EXPECT_EQ(now["kick"], 75);
    EXPECT_EQ(now["users"]["@carol:localhost"], 20);
    EXPECT_EQ(now["users"][alice_], 100);
    // Both sides have "50", but only we changed its name, so ours wins. "20" was in neither our
    // base nor our edit, so it is bob's addition and not something we deleted.
    EXPECT_EQ(state_of(room, "in.cinny.room.power_level_tags"),
              (json{{"50", json{{"name", "Смотритель"}}}, {"20", json{{"name", "Гость"}}}}));
}

TEST_F(Settings, PowerLevelSavesSayWhichHalfFailedAndCanSendTagsFirst) {
    auto room = create_room(bob_.access_token, json{{"invite", json::array({alice_})}});
    call("POST", "/_matrix/client/v3/join/" + encode_segment(room), json::object(), alice2_.access_token);
    auto levels = state_of(room, "m.room.power_levels");
    levels["users"][alice_] = 100;
    put_state(bob_.access_token, room, "m.room.power_levels", "", levels);
    ASSERT_TRUE(client_knows(room, [](const mx::RoomInfo& i) { return i.state == mx::RoomState::Joined; }));
    auto handle = room_handle(room);
    const auto levels_path = wire_path(
        mx::http::Endpoint::client_v3({"rooms", room, "state", "m.room.power_levels", ""}));
    const auto tags_path = wire_path(
        mx::http::Endpoint::client_v3({"rooms", room, "state", "in.cinny.room.power_level_tags", ""}));

    kivo::roles::PowerLevelSaveRequest both;
    both.base_power_levels = levels;
    both.power_levels = levels;
    (*both.power_levels)["events_default"] = 10;
    both.role_tags = json{{"10", json{{"name", "Голос"}}}};

    // Tags first: a refused power-levels event leaves the tags written and says so.
    both.tags_first = true;
    fail_next("PUT", levels_path);
    auto saved = run([handle, both] { return save_power_levels(handle, both); });
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().chain().front(), "права не сохранены");
    EXPECT_EQ(state_of(room, "in.cinny.room.power_level_tags"), *both.role_tags);
    // The refused half must really be missing. With the check above, this shows the two halves
    // ended differently, as the error text claims.
    EXPECT_NE(state_of(room, "m.room.power_levels")["events_default"], 10);

    // In the usual order a refused tags event comes after the levels were written.
    both.tags_first = false;
    // A new name makes the tags differ from what the server holds, so this half has something to
    // send and can be refused.
    both.role_tags = json{{"10", json{{"name", "Голос 2"}}}};
    fail_next("PUT", tags_path);
    saved = run([handle, both] { return save_power_levels(handle, both); });
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().chain().front(), "названия ролей не сохранены");
    // The levels were accepted before the tags were refused, so the save is half done. The error
    // names only the half that still has to be repeated.
    EXPECT_EQ(state_of(room, "m.room.power_levels")["events_default"], 10);

    // A failed re-read before the write fails that half without writing it.
    fail_next("GET", tags_path, 500, "M_UNKNOWN");
    saved = run([handle, both] { return save_power_levels(handle, both); });
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().chain().front(), "названия ролей не сохранены");
    // "Голос 2" has never been stored: the first attempt was refused at the write, and this one
    // stopped at the read.
    EXPECT_EQ(state_of(room, "in.cinny.room.power_level_tags")["10"]["name"], "Голос");
}

// ---- chat folders ----

kivo::folders::Edit create_edit(const std::string& id, const std::string& name, std::set<std::string> rooms) {
    // Wraps a folder in a Create edit, the form in which changes are queued for
    // update_chat_folders(). The rooms are a set, so they come out sorted whatever order a test
    // gives them in.
    kivo::folders::ChatFolder f;
    f.id = id;
    f.name = name;
    f.room_ids = std::move(rooms);
    return kivo::folders::Edit{kivo::folders::Edit::Create{f}};
}

TEST_F(Settings, FoldersFetchApplyUpload) {
    auto client = client_;
    using Edits = std::vector<kivo::folders::Edit>;

    // An empty list of edits is a plain refresh: the stored document is read and returned. None
    // exists yet, so the result is an empty document.
    auto read = run([client] { return update_chat_folders(client, Edits{}); });
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, kivo::folders::FolderDocument{});
    EXPECT_EQ(account_data(kFoldersType).status, 404);  // a refresh writes nothing

    Edits one{create_edit("f1", "Работа", {"!b:localhost", "!a:localhost"})};
    auto made = run([client, one] { return update_chat_folders(client, one); });
    ASSERT_TRUE(made) << made.error().display();
    // The rooms were passed as b, a and are stored as a, b because they are kept in a set. The
    // member order counts as well, since the serialised text is compared with this one further
    // down.
    const json expected = json::parse(
        R"({"version":1,"folders":[{"id":"f1","name":"Работа","roomIDs":["!a:localhost","!b:localhost"]}]})");
    EXPECT_EQ(account_data(kFoldersType).body, expected);
    EXPECT_EQ(made->folders.size(), 1u);
    EXPECT_EQ(kivo::folders::serialize_folder_document(*made), expected.dump());

    // Edits go onto the server's newest document, which another session changed meanwhile; members
    // written by other clients stay.
    json other = expected;
    // "color" and "theme" are members this client does not know. They are here to show that an
    // upload based on the parsed folders does not lose them.
    other["folders"].push_back(json{{"id", "f2"}, {"name", "Семья"}, {"roomIDs", json::array()}, {"color", "red"}});
    other["theme"] = "dark";
    put_account_data(kFoldersType, other);
    // Edits are applied in order, so the rename and the delete find the f3 made just before them.
    // The three cancel out, and only the new member of f2 is left to show in the upload.
    Edits replay{create_edit("f3", "Temp", {}), kivo::folders::Edit{kivo::folders::Edit::Rename{"f3", "Временная"}},
                 kivo::folders::Edit{kivo::folders::Edit::Delete{"f3"}},
                 kivo::folders::Edit{kivo::folders::Edit::Membership{"f2", "!c:localhost", true}}};
    auto replayed = run([client, replay] { return update_chat_folders(client, replay); });
    ASSERT_TRUE(replayed) << replayed.error().display();
    json now = account_data(kFoldersType).body;
    json want = other;
    want["folders"][1]["roomIDs"] = json::array({"!c:localhost"});
    EXPECT_EQ(now, want);
    EXPECT_EQ(now.dump().find("f3"), std::string::npos);
}

// A failed check after a successful upload is not a failed run: the edits did reach the server.
TEST_F(Settings, AFolderCheckFailingAfterTheUploadStillSucceeds) {
    auto client = client_;
    const std::string path = account_data_path(kFoldersType);
    std::vector<kivo::folders::Edit> edits{create_edit("f1", "Новая", {})};
    // The first read finds none; the check after the upload fails.
    fail_next("GET", path, 404, "M_NOT_FOUND");
    // This waits behind the 404 set just before it. The first read takes the 404, so the edits
    // start from an empty document, and the check after the upload takes the 500.
    fail_next("GET", path, 500, "M_UNKNOWN");
    auto r = run([client, edits] { return update_chat_folders(client, edits); });
    ASSERT_TRUE(r) << r.error().display();
    // The check gave no document, so the folder returned here comes from the one that was
    // uploaded.
    EXPECT_EQ(r->folders.size(), 1u);
    EXPECT_EQ(account_data(kFoldersType).body["folders"][0]["id"], "f1");
}

TEST_F(Settings, UnreadableFolderDocumentsAreNeverOverwritten) {
    auto client = client_;
    std::vector<kivo::folders::Edit> edits{create_edit("f1", "Новая", {})};
    struct Case {
        const char* what;
        json stored;
        std::optional<std::string> text;
    };
    // A document that cannot be understood fails the run before any upload. Starting over from an
    // empty one would erase the folders of a newer client. Repeated ids belong here too: edits
    // find their folder by id, so a rename or a delete would have two targets.
    const Case cases[] = {
        {"another version", json::parse(R"({"version":2,"folders":[]})"), "неизвестный формат папок"},
        {"repeated ids",
         json::parse(
             R"({"version":1,"folders":[{"id":"x","name":"a","roomIDs":[]},{"id":"x","name":"b","roomIDs":[]}]})"),
         "неизвестный формат папок"},
        {"wrong types", json::parse(R"({"version":"1","folders":{}})"), std::nullopt},
        {"empty object", json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        put_account_data(kFoldersType, c.stored);
        auto r = run([client, edits] { return update_chat_folders(client, edits); });
        ASSERT_FALSE(r) << c.what;
        // A fixed message is expected only for the cases that give one; for the others it is
        // enough that the run fails and the document stays.
        if (c.text) {
            EXPECT_EQ(r.error().display(), *c.text) << c.what;
        }
        EXPECT_EQ(account_data(kFoldersType).body, c.stored) << c.what;
    }
}

TEST_F(Settings, FolderFetchOrUploadFailuresFailTheRun) {
    auto client = client_;
    std::vector<kivo::folders::Edit> edits{create_edit("f1", "Новая", {})};
    const std::string prefix = "/_matrix/client/v3/user/";
    // Only M_NOT_FOUND means that there are no folders yet. Taking this 404 for it would upload a
    // new document over folders the server may well hold.
    fail_next("GET", prefix, 404, "M_UNRECOGNIZED");
    arm("PUT", prefix);
    auto r = run([client, edits] { return update_chat_folders(client, edits); });
    EXPECT_FALSE(r);
    EXPECT_TRUE(untouched("PUT", account_data_path("org.example.probe")));
    EXPECT_EQ(account_data(kFoldersType).status, 404);

    // A read cut off without an answer is not "no folders yet".
    call("POST", "/_test/fail",
         json{{"method", "GET"}, {"path_prefix", prefix}, {"count", 10}, {"drop_connection", true}}, "");
    arm("PUT", prefix);
    r = run([client, edits] { return update_chat_folders(client, edits); });
    EXPECT_FALSE(r);
    // The cut-offs are limited to GET, so this PUT still reaches the trap while some of them are
    // left.
    EXPECT_TRUE(untouched("PUT", account_data_path("org.example.probe")));
    // Use up what is left of the cut-offs.
    for (int i = 0; i < 10 && account_data("org.example.probe").status != 404; ++i) {
    }

    fail_next("PUT", prefix, 403, "M_FORBIDDEN");
    r = run([client, edits] { return update_chat_folders(client, edits); });
    ASSERT_FALSE(r);
    EXPECT_EQ(mx::http_of(r.error())->status, 403);
    // The refused upload is reported as the run's error, with its status kept, and no document was
    // created on the server.
    EXPECT_EQ(account_data(kFoldersType).status, 404);
}

// A connection that closes without an answer can reach Qt as an empty 200: none of these writes
// may then report success.
TEST_F(Settings, WritesCutOffWithoutAnAnswerAreFailures) {
    auto room = shared_room();
    auto client = client_;
    // Only the given method is cut, so the reads that check the outcome work at once, even while
    // cut-offs are left over for the next writes.
    auto cut = [&](const std::string& method, const std::string& prefix) {
        call("POST", "/_test/fail",
             json{{"method", method}, {"path_prefix", prefix}, {"count", 10}, {"drop_connection", true}}, "");
    };

    cut("PUT", "/_matrix/client/v3/user/");
    auto pinned = run([client, room] { return set_room_tag(client, room, true); });
    EXPECT_FALSE(pinned);
    // Read back from the server, so the failure is known to match what it holds: no tag was set.
    EXPECT_EQ(tags_of(room), json::object());

    cut("PUT", "/_matrix/client/v3/pushrules/");
    auto muted = run([client, room] { return set_room_notification_mode(client, room, Mode::Muted); });
    EXPECT_FALSE(muted);
    // The cut write was the mute's override. Had an empty 200 been taken for success, the room
    // would be shown as muted while the server has no rule for it.
    EXPECT_TRUE(rules_of(room).empty());

    cut("PUT", "/_matrix/client/v3/user/");
    std::vector<kivo::folders::Edit> edits{create_edit("f1", "Новая", {})};
    auto folders = run([client, edits] { return update_chat_folders(client, edits); });
    EXPECT_FALSE(folders);
    // The account data GET is not cut, so the run gets past its first read, which finds no
    // document, and fails at the upload.
    EXPECT_EQ(account_data(kFoldersType).status, 404);
}

}  // namespace
