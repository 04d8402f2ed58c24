// The pack manager against tools/homeserver: alice (our client) manages the packs of bob's room
// where she may send state; what the room holds afterwards is read back over plain HTTP.
#include "ui/packs/packs_view.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QBuffer>
#include <QImage>
#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>

#include <fstream>

#include "backend/signed_in_test.h"
#include "backend/timeline.h"
#include "media/media_cache.h"
#include "support/qt_wait.h"
#include "support/view_harness.h"
#include "ui/components/theme.h"

Q_IMPORT_QML_PLUGIN(Kivo_Ui_PacksPlugin)

using kivo::test::encode_segment;
using kivo::test::wait_until;
using kivo::ui::packs::PacksView;
using json = nlohmann::ordered_json;

namespace {

// The upper limit for waits that depend on the server or on the client's sync.
constexpr int kWaitMs = 60000;

// Each code serves as the key, the end of the url and the body, so a test can tell images apart by
// it. With an empty name the "pack" object is left out altogether, not written with a blank name.
json pack_content(const std::string& name, const std::vector<std::string>& codes) {
    json images = json::object();
    for (const auto& c : codes) images[c] = json{{"url", "mxc://localhost/" + c}, {"body", c}};
    json content = json{{"images", images}};
    if (!name.empty()) content["pack"] = json{{"display_name", name}};
    return content;
}

// The buffer writes straight into out, so the array holds a whole encoded PNG at the end. Real
// image data is needed because the upload refuses a file that is no picture.
QByteArray png_bytes(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return out;
}

std::vector<std::string> keys_of(const std::vector<kivo::packs::EditablePack>& packs) {
    std::vector<std::string> out;
    for (const auto& p : packs) out.push_back(p.key);
    return out;
}

// Gives each test a new room of bob's which alice has joined, and the timeline of that room as her
// client sees it. The test puts packs in as bob over HTTP, works on them through view_, and reads
// the result back from the server, so a check does not depend on what the view believes it saved.
class PacksTest : public kivo::test::SignedInTest {
protected:
    void SetUp() override {
        SignedInTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function; going on would use
        // accounts and a client that may not be there.
        if (HasFatalFailure()) return;
        // Alice gets 50, the level Matrix asks for state events by default, so she may write packs
        // in a room that bob created and owns with 100.
        json body{{"invite", json::array({alice_})},
                  {"power_level_content_override", json{{"users", json{{bob_.user_id, 100}, {alice_, 50}}}}}};
        room_ = call("POST", "/_matrix/client/v3/createRoom", body, bob_.access_token)["room_id"].get<std::string>();
        // The join goes over HTTP, so the client learns of the room only when its sync brings it;
        // the wait below covers that gap.
        call("POST", "/_matrix/client/v3/join/" + encode_segment(room_), json::object(), alice2_.access_token);
        // Copies for the coroutines below, which then hold the client and the room id themselves
        // and do not reach through the fixture.
        auto client = client_;
        const auto room_id = room_;
        ASSERT_TRUE(wait_until(
            [&] {
                return run([client, room_id]() -> QCoro::Task<bool> {
                    co_return kivo::backend::find_room(*client, room_id).has_value();
                });
            },
            kWaitMs));
        timeline_ = run([client, room_id]() -> QCoro::Task<std::shared_ptr<mx::Timeline>> {
            auto room = kivo::backend::find_room(*client, room_id);
            // A missing room and a timeline that fails to open both come back as a null pointer,
            // so the one assertion after this covers both.
            if (!room) co_return std::shared_ptr<mx::Timeline>();
            auto timeline = co_await (*room)->timeline();
            co_return timeline ? *timeline : std::shared_ptr<mx::Timeline>();
        });
        ASSERT_TRUE(timeline_);
    }
    // Goes from user to used: the testers watch models taken from the view, the view's operations
    // were built on the timeline, and the timeline belongs to the client that the base class takes
    // down last.
    void TearDown() override {
        testers_.clear();
        view_.reset();
        timeline_.reset();
        SignedInTest::TearDown();
    }

    std::string state_path(const std::string& key) {
        return "/_matrix/client/v3/rooms/" + encode_segment(room_) + "/state/im.ponies.room_emotes/" +
               encode_segment(key);
    }
    void put_pack(const std::string& key, const json& content) {
        call("PUT", state_path(key), content, bob_.access_token);
    }
    // Any answer but 200 becomes a null value, which differs from the empty object. That is how a
    // test tells a pack that was emptied from one that was never written.
    json pack_state(const std::string& key) {
        auto answer = server_.request("GET", state_path(key), nullptr, bob_.access_token);
        return answer.status == 200 ? answer.body : json();
    }
    // Asks the test server to answer the next count requests that match the method and the start
    // of the path with status 500. It has to be called before the action that sends the request.
    void fail_next(const std::string& method, const std::string& prefix, int count = 1) {
        call("POST", "/_test/fail",
             json{{"method", method},
                  {"path_prefix", prefix},
                  {"count", count},
                  {"status", 500},
                  {"errcode", "M_UNKNOWN"}},
             "");
    }
    // The key ends a path prefix, so a failure set for "b" would also hit a key such as "b2"; keep
    // the keys in one test from starting alike.
    void fail_pack_write(const std::string& key) {
        // The server matches the room id as written or encoded.
        fail_next("PUT", "/_matrix/client/v3/rooms/" + room_ + "/state/im.ponies.room_emotes/" + encode_segment(key));
    }
    std::filesystem::path write(const std::string& name, const QByteArray& bytes) {
        const auto path = dir_.path() / name;
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before its path is handed out.
        std::ofstream(path, std::ios::binary).write(bytes.constData(), bytes.size());
        return path;
    }

    void open() {
        // The testers are attached between building and loading, so they also see the first rows
        // arrive.
        view_ = std::make_unique<PacksView>(kivo::ui::packs::room_pack_ops(rt(), timeline_), QStringLiteral("Кухня"));
        for (QAbstractItemModel* m : {static_cast<QAbstractItemModel*>(view_->pack_list()),
                                      static_cast<QAbstractItemModel*>(view_->image_model())})
            testers_.push_back(
                std::make_unique<QAbstractItemModelTester>(m, QAbstractItemModelTester::FailureReportingMode::Fatal));
        view_->load();
        // A failure here leaves only this helper, and the calling test runs on. show_dialog has
        // the same limit, which is why its callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(wait_until([&] { return view_->loaded(); }, kWaitMs));
    }
    // The pack manager's dialog over the opened view, shown in `ui`.
    void show_dialog(kivo::test::ViewHarness& ui) {
        // The dialog needs an outer item with the view as a required property, which the harness
        // fills in when it loads this text.
        const QByteArray host =
            "import QtQuick\nimport Kivo.Ui.Packs\nItem { required property PacksViewController view\n"
            "PacksDialog { view: parent.view } }";
        // The view is passed as a plain pointer, so it has to outlive ui. It does, since ui is a
        // local of the test and view_ is released only in TearDown.
        ASSERT_TRUE(ui.load_data(host, {{"view", QVariant::fromValue(view_.get())}})) << ui.error().toStdString();
        ASSERT_TRUE(ui.show());
    }
    std::string room_;
    std::shared_ptr<mx::Timeline> timeline_;
    std::unique_ptr<PacksView> view_;
    // Declared after view_, so the testers go first even if the members are destroyed without
    // TearDown.
    std::vector<std::unique_ptr<QAbstractItemModelTester>> testers_;
};

}  // namespace

TEST_F(PacksTest, EmptyRoomCreateUploadRenameAndSave) {
    open();
    EXPECT_FALSE(view_->load_failed());
    EXPECT_TRUE(view_->packs().empty());
    EXPECT_FALSE(view_->selected());
    EXPECT_FALSE(view_->can_save());
    view_->add_pack();
    view_->add_pack();
    // New packs get provisional keys until a save gives them real ones, and the pack added last is
    // the one selected.
    EXPECT_EQ(keys_of(view_->packs()), (std::vector<std::string>{"new:1", "new:2"}));
    EXPECT_EQ(view_->selected(), "new:2");
    EXPECT_EQ(view_->selected_name(), QStringLiteral("Новый пак"));

    // Three files, the second no picture: the first and third are added in order.
    const auto a = write("кот.png", png_bytes(16, 16));
    const auto bad = write("broken.png", QByteArray("not a picture"));
    const auto c = write("кот (2).png", png_bytes(24, 24));
    // Each count as the dialog shows it, and whether saving was possible then.
    std::vector<std::pair<int, bool>> pending;
    // Notes a count only when it differs from the last one noted, so repeated signals do not
    // lengthen the list. The lambda refers to locals of this test while the view lives on until
    // TearDown, hence the disconnect below.
    auto watch = QObject::connect(view_.get(), &PacksView::changed, [&] {
        if (pending.empty() || pending.back().first != view_->uploads_pending())
            pending.emplace_back(view_->uploads_pending(), view_->can_save());
        if (view_->uploads_pending() == 3) view_->save();  // refused by the save itself
    });
    view_->upload_images({a, bad, c});
    // The save asked for while three uploads were pending has been turned down. An accepted save
    // shows at once in saving(), as further down.
    EXPECT_FALSE(view_->saving());
    view_->select_pack(std::optional<std::string>("new:1"));  // the batch still goes to new:2
    ASSERT_TRUE(wait_until([&] { return view_->uploads_pending() == 0 && !view_->error_text().isEmpty(); }, kWaitMs));
    EXPECT_EQ(view_->error_text(), QStringLiteral("Не удалось добавить: broken.png"));
    QObject::disconnect(watch);
    // The broken file counts down like the good ones, so the count goes 3, 2, 1, 0 and saving
    // opens only at 0. One bad picture does not block the save for good.
    EXPECT_EQ(pending, (std::vector<std::pair<int, bool>>{{3, false}, {2, false}, {1, false}, {0, true}}));
    const auto& images = view_->packs()[1].images;
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].id, "up:3");
    EXPECT_EQ(images[0].shortcode, "кот");
    // The shortcode comes from the file name without its extension: in "кот (2)" the space and the
    // opening bracket become one underscore, and the closing bracket leaves nothing behind.
    EXPECT_EQ(images[1].shortcode, "кот_2");
    EXPECT_TRUE(images[0].url.starts_with("mxc://"));
    // The pack selected during the upload got nothing: the target was fixed when the upload was
    // asked for.
    EXPECT_TRUE(view_->packs()[0].images.empty());

    view_->select_pack(std::optional<std::string>("new:2"));
    view_->set_name(QStringLiteral("Коты"));
    // Selects the picture by its id; the shortcode and the cover set next act on that selection.
    view_->toggle_image(QStringLiteral("up:3"));
    EXPECT_EQ(view_->selected_shortcode(), QStringLiteral("кот"));
    view_->set_shortcode(QStringLiteral("cat"));
    view_->toggle_cover();
    EXPECT_TRUE(view_->selected_is_cover());
    // 1 is stickers only, as the written usage below shows.
    view_->set_usage(1);
    ASSERT_TRUE(view_->can_save());
    view_->save();
    EXPECT_TRUE(view_->saving());
    // The save ends before the reloaded state has necessarily arrived, so the test waits for both
    // packs to come back and then for the edits to match them.
    ASSERT_TRUE(wait_until([&] { return !view_->saving() && view_->loaded_packs().size() == 2; }, kWaitMs));
    ASSERT_TRUE(wait_until([&] { return view_->change_count() == 0; }, kWaitMs));
    EXPECT_EQ(view_->notice_text(), QStringLiteral("Паки сохранены"));
    // The new pack keeps its selection under the key the save gave it.
    EXPECT_EQ(view_->selected(), "koty");
    const auto written = pack_state("koty");
    EXPECT_EQ(written["pack"]["display_name"], "Коты");
    EXPECT_EQ(written["pack"]["usage"], json::array({"sticker"}));
    // The cover is stored as the address of the picture, not as its shortcode.
    EXPECT_EQ(written["pack"]["avatar_url"], written["images"]["cat"]["url"]);
    EXPECT_TRUE(written["images"].contains("cat"));
    EXPECT_TRUE(written["images"].contains("кот_2"));
    EXPECT_EQ(pack_state("novyj-pak")["pack"]["display_name"], "Новый пак");
}

TEST_F(PacksTest, NamesCompareByWrittenContentAndDiscardRestores) {
    put_pack("a", pack_content("Альфа", {"one"}));
    put_pack("b", pack_content("Бета", {"two"}));
    open();
    // The first pack of the loaded list is selected without a click.
    EXPECT_EQ(keys_of(view_->packs()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(view_->selected(), "a");
    view_->set_name(QStringLiteral("Альфа2"));
    EXPECT_EQ(view_->change_count(), 1);
    view_->set_name(QStringLiteral("  Альфа "));  // written trimmed: not a change
    EXPECT_EQ(view_->change_count(), 0);
    EXPECT_FALSE(view_->can_save());

    // A loaded picture has its shortcode behind "img:" as its id, while an uploaded one has "up:"
    // and a number.
    view_->toggle_image(QStringLiteral("img:one"));
    // A space is not allowed in a shortcode. The edit is kept and explained in validation(), and
    // it is the save that is refused until the code is mended or discarded.
    view_->set_shortcode(QStringLiteral("bad code"));
    EXPECT_FALSE(view_->validation().isEmpty());
    EXPECT_FALSE(view_->can_save());
    view_->save();
    EXPECT_FALSE(view_->saving());
    view_->discard();
    EXPECT_EQ(view_->change_count(), 0);
    EXPECT_EQ(view_->packs()[0].images[0].shortcode, "one");

    view_->select_pack(std::optional<std::string>("b"));
    view_->ask_delete_pack();
    EXPECT_TRUE(view_->confirm_delete());
    view_->delete_selected_pack();
    // Deleting only marks the pack; the room keeps it until the save. The selection moves to the
    // pack that is left.
    EXPECT_EQ(view_->deleted(), (std::set<std::string>{"b"}));
    EXPECT_EQ(view_->selected(), "a");
    view_->save();
    ASSERT_TRUE(wait_until([&] { return !view_->saving() && view_->loaded_packs().size() == 1; }, kWaitMs));
    // Matrix has no way to remove a state event, so a deleted pack is one whose content was
    // overwritten with an empty object.
    EXPECT_EQ(pack_state("b"), json::object());
    EXPECT_TRUE(view_->deleted().empty());
}

// A pack whose write fails keeps the user's edit over the reloaded room state, as does an edit
// made while the save runs; the packs the room took take the room's state.
TEST_F(PacksTest, FailedAndConcurrentEditsSurviveTheReload) {
    put_pack("a", pack_content("Альфа", {"one"}));
    put_pack("b", pack_content("Бета", {"two"}));
    put_pack("c", pack_content("Гамма", {"three"}));
    open();
    view_->select_pack(std::optional<std::string>("a"));
    view_->set_name(QStringLiteral("Альфа новая"));
    view_->select_pack(std::optional<std::string>("b"));
    view_->set_name(QStringLiteral("Бета новая"));
    view_->add_pack();
    view_->set_name(QStringLiteral("Дельта"));
    fail_pack_write("b");
    // The new pack is written under the key made from "Дельта", not under new:1, so the failure
    // has to be set for delta.
    fail_pack_write("delta");
    view_->save();
    // Everything up to the next wait has to happen during the save, so the test ends here if none
    // is running.
    ASSERT_TRUE(view_->saving());
    // While saving: renaming stays possible; discarding does not.
    view_->select_pack(std::optional<std::string>("c"));
    view_->set_name(QStringLiteral("Гамма правка"));
    view_->discard();
    // The three loaded packs and the new one: had the discard gone through, the new pack would be
    // gone.
    EXPECT_EQ(view_->packs().size(), 4u);
    ASSERT_TRUE(wait_until([&] { return !view_->saving(); }, kWaitMs));
    // Failed packs are listed by the names the user gave them, not by the names the room still
    // has.
    EXPECT_EQ(view_->error_text(), QStringLiteral("Не удалось сохранить: Бета новая, Дельта"));
    ASSERT_TRUE(wait_until([&] { return view_->loaded_packs().at("a").display_name == "Альфа новая"; }, kWaitMs));

    // The server still holds the old name, which proves that the write failed and not just the
    // message about it.
    EXPECT_EQ(pack_state("b")["pack"]["display_name"], "Бета");
    // Looks a pack up by key, so the checks do not depend on the order after the reload. It
    // returns null when the pack is absent, hence the assertion before each use.
    const auto find = [&](const std::string& key) -> const kivo::packs::EditablePack* {
        for (const auto& p : view_->packs())
            if (p.key == key) return &p;
        return nullptr;
    };
    ASSERT_NE(find("a"), nullptr);
    EXPECT_EQ(find("a")->display_name, "Альфа новая");
    ASSERT_NE(find("b"), nullptr);
    EXPECT_EQ(find("b")->display_name, "Бета новая");  // failed: the edit is kept
    EXPECT_TRUE(view_->is_dirty(*find("b")));
    ASSERT_NE(find("c"), nullptr);
    EXPECT_EQ(find("c")->display_name, "Гамма правка");  // edited during the save
    ASSERT_NE(find("new:1"), nullptr);                   // the new pack stays new
    EXPECT_EQ(find("new:1")->display_name, "Дельта");
    // b and the new pack, whose writes failed, and c, which was edited after the save began; a was
    // written and no longer differs.
    EXPECT_EQ(view_->change_count(), 3);
    // The pack selected when the save started stays selected, under the key it still has.
    EXPECT_EQ(view_->selected(), "new:1");
}

TEST_F(PacksTest, LoadFailureThenRetrySelectsTheFirstPack) {
    put_pack("z", pack_content("Зима", {"snow"}));
    // One failure only, so the first read of the room's state fails and the one that retry() sends
    // gets through.
    fail_next("GET", "/_matrix/client/v3/rooms/" + room_ + "/state");
    view_ = std::make_unique<PacksView>(kivo::ui::packs::room_pack_ops(rt(), timeline_), QStringLiteral("Кухня"));
    view_->load();
    // loaded() also turns true when the load fails; load_failed() is what separates the two.
    ASSERT_TRUE(wait_until([&] { return view_->loaded(); }, kWaitMs));
    ASSERT_TRUE(view_->load_failed());
    EXPECT_TRUE(view_->packs().empty());
    view_->retry();
    // The failure is cleared as soon as the retry begins, before any answer has come.
    EXPECT_FALSE(view_->load_failed());
    ASSERT_TRUE(wait_until([&] { return !view_->packs().empty(); }, kWaitMs));
    EXPECT_EQ(view_->selected(), "z");
}

// Pictures come from the room's media repository only: any other address is never handed to the
// provider, so a pack cannot make the client fetch from elsewhere or read a local file.
TEST(PackImages, OnlyMxcAddressesAreDrawn) {
    kivo::RuntimeOwner owner;
    // The fetch function fails whatever it is asked for, so no media is needed: the test is about
    // which addresses are built, not about pictures.
    auto cache = std::make_shared<kivo::media::MediaCache>(
        [](kivo::media::MediaRequest) -> QCoro::Task<kivo::Result<std::string>> { co_return kivo::fail("нет"); },
        owner.handle());
    kivo::media::MediaCache::install(cache);
    struct Case {
        const char* url;
        bool drawn;
    };
    for (const auto& c : std::vector<Case>{{"mxc://h/abc", true},
                                           {"https://h/abc.png", false},
                                           {"file:///etc/passwd", false},
                                           {"mxc://", false},
                                           {"", false},
                                           {"MXC://h/a", false},
                                           {"/mxc://h/a", false}}) {
        SCOPED_TRACE(c.url);
        const auto address = kivo::ui::packs::pack_image_url(c.url);
        EXPECT_EQ(!address.isEmpty(), c.drawn) << address.toStdString();
    }
    // The installed cache is global and was built on the handle of owner, a local of this test, so
    // it has to be taken out before owner goes.
    kivo::media::MediaCache::install(nullptr);
}

TEST_F(PacksTest, DialogClosesOnEscapeScrimAndCloseButton) {
    put_pack("a", pack_content("Альфа", {"one"}));
    open();
    kivo::test::ViewHarness ui({1000, 720});
    ASSERT_NO_FATAL_FAILURE(show_dialog(ui));
    // The view only asks to be closed and nothing here acts on it, so the dialog stays up and the
    // three ways can be tried one after another.
    QSignalSpy closes(view_.get(), &PacksView::closeRequested);
    EXPECT_TRUE(ui.shown("pack-a"));
    EXPECT_TRUE(ui.shown("tile-img:one"));
    ui.shoot("packs-dialog");
    ui.click("pack-add");
    EXPECT_EQ(view_->selected(), "new:1");
    EXPECT_TRUE(ui.find("packs-save")->isEnabled());
    ui.click("pack-delete");
    EXPECT_TRUE(ui.shown("pack-delete-ok"));
    ui.shoot("packs-dialog-delete");
    // Deleting a pack that was never saved leaves nothing to write, so the save button is disabled
    // again.
    ui.click("pack-delete-ok");
    EXPECT_FALSE(ui.find("packs-save")->isEnabled());
    EXPECT_EQ(closes.size(), 0);
    // A click on the card itself must not fall through to the scrim behind it.
    ui.click("packs-card");
    EXPECT_EQ(closes.size(), 0);
    // A point near the corner of the 1000 by 720 window, outside the card, and so on the scrim.
    ui.click_at({10, 10});
    EXPECT_EQ(closes.size(), 1);
    ui.click("packs-close");
    EXPECT_EQ(closes.size(), 2);
    // A key goes to the item with focus, so the card is given it first. Escape closes even while
    // Ctrl is held.
    ui.find("packs-card")->forceActiveFocus();
    ui.key(Qt::Key_Escape, Qt::ControlModifier);
    EXPECT_EQ(closes.size(), 3);
}

// "1 картинка", "3 картинки", "11 картинок": the pack rows' counts.
TEST(PackRows, PictureCountsTakeTheRussianPlural) {
    // The last digit decides, except when the last two digits are 11 to 14: 21 and 101 take the
    // form for one, but 11 and 111 the form for many. 111 and 112 are here to catch a rule that
    // compares the whole number with 11 to 14.
    const struct {
        std::size_t n;
        const char* text;
    } cases[] = {{0, "0 картинок"},     {1, "1 картинка"},    {2, "2 картинки"},     {4, "4 картинки"},
                 {5, "5 картинок"},     {11, "11 картинок"},  {12, "12 картинок"},   {14, "14 картинок"},
                 {21, "21 картинка"},   {22, "22 картинки"},  {101, "101 картинка"}, {104, "104 картинки"},
                 {111, "111 картинок"}, {112, "112 картинок"}};
    for (const auto& c : cases) EXPECT_EQ(kivo::ui::packs::picture_count_text(c.n), QString::fromUtf8(c.text)) << c.n;
}

// A room without packs: the header as laid out, the empty state that offers the first pack and no
// footer; with packs but none chosen, the state that says to choose one.
TEST_F(PacksTest, EmptyStatesAndTheHeader) {
    // Supplies the expected colour, so the check follows the theme and not a colour written out
    // here.
    kivo::ui::Theme theme{nullptr};
    open();
    kivo::test::ViewHarness ui({1000, 720});
    ASSERT_NO_FATAL_FAILURE(show_dialog(ui));

    EXPECT_EQ(ui.text("packs-title"), QStringLiteral("Стикеры и эмодзи"));
    EXPECT_EQ(ui.find("packs-title")->property("size").toDouble(), 16);
    EXPECT_EQ(ui.find("packs-title")->property("weight").toInt(), 700);
    EXPECT_EQ(ui.text("packs-room"), QStringLiteral("Кухня"));
    EXPECT_EQ(ui.find("packs-room")->property("size").toDouble(), 13);
    EXPECT_EQ(ui.find("packs-room")->property("weight").toInt(), 400);
    EXPECT_EQ(ui.find("packs-room")->property("colour").value<QColor>(), theme.text_muted());
    auto* close = ui.find("packs-close");
    EXPECT_DOUBLE_EQ(close->width(), 28);
    EXPECT_DOUBLE_EQ(close->height(), 28);
    // Half of the 28 pixel side, which makes the button's background a circle.
    EXPECT_DOUBLE_EQ(close->property("background").value<QQuickItem*>()->property("radius").toDouble(), 14);

    EXPECT_EQ(ui.text("pack-empty-title"), QStringLiteral("В комнате пока нет паков"));
    EXPECT_NE(ui.find_by_text(QStringLiteral("Пак — это набор картинок, которые участники комнаты могут отправлять "
                                             "как стикеры или вставлять как эмодзи.")),
              nullptr);
    EXPECT_TRUE(ui.shown("pack-create"));
    EXPECT_FALSE(ui.shown("packs-footer"));  // nothing changed, nothing failed
    ui.shoot("packs-empty-room");

    ASSERT_TRUE(ui.click("pack-create"));
    // A new pack counts as a change even before it is named or filled, and that is what brings the
    // footer up.
    ASSERT_TRUE(ui.wait_shown("packs-footer"));
    EXPECT_EQ(ui.text("packs-status"), QStringLiteral("Изменено паков: 1"));
    EXPECT_EQ(view_->selected(), "new:1");
    // The pack's row is created after the model changes, so its text is waited for; on a timeout
    // the text found is printed.
    ASSERT_TRUE(wait_until([&] { return ui.text("pack-count-new:1") == "0 картинок"; }))
        << ui.text("pack-count-new:1").toStdString();
    view_->select_pack(QString());
    // The pack still exists and none is selected, so the pane asks for a choice and no longer
    // offers to create the first pack.
    ASSERT_TRUE(wait_until([&] { return ui.text("pack-empty-title") == "Выберите пак слева"; }));
    EXPECT_FALSE(ui.shown("pack-create"));
    ui.shoot("packs-choose-a-pack");
}

// The usage choice as named, the file link in the images' header, and an unnamed pack named in
// the footer's message, which keeps "Сохранить" disabled.
TEST_F(PacksTest, UsageNamesFileLinkAndAnUnnamedPack) {
    put_pack("a", pack_content("Альфа", {"one", "two"}));
    open();
    kivo::test::ViewHarness ui({1000, 720});
    ASSERT_NO_FATAL_FAILURE(show_dialog(ui));
    ASSERT_TRUE(ui.wait_shown("pack-a"));
    view_->select_pack(QStringLiteral("a"));
    EXPECT_EQ(ui.text("pack-count-a"), QStringLiteral("2 картинки"));
    // The number in each name is the value that set_usage takes: 1 is stickers only, the one the
    // first test saved as "sticker".
    const std::pair<const char*, const char*> segments[] = {
        {"usage0", "Стикеры и эмодзи"}, {"usage1", "Только стикеры"}, {"usage2", "Только эмодзи"}};
    for (const auto& [name, label] : segments) EXPECT_EQ(ui.text(name), QString::fromUtf8(label)) << name;
    EXPECT_EQ(ui.text("pick-images"), QStringLiteral("Выбрать файлы"));
    EXPECT_FALSE(ui.shown("packs-footer"));

    view_->set_name(QString());
    ASSERT_TRUE(ui.wait_shown("packs-footer"));
    EXPECT_EQ(ui.text("packs-status"), QStringLiteral("«Без названия»: У пака должно быть название."));
    EXPECT_FALSE(ui.find("packs-save")->isEnabled());
    view_->set_name(QStringLiteral("Бета"));
    // The name is valid again but still differs from the loaded "Альфа", so the footer goes back
    // to counting one changed pack and the save opens.
    EXPECT_EQ(ui.text("packs-status"), QStringLiteral("Изменено паков: 1"));
    EXPECT_TRUE(ui.find("packs-save")->isEnabled());
}
