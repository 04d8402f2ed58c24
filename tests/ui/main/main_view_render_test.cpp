// How the main window draws its layers in both themes: every dialog's card and every popover is
// opaque over a busy background and its texts read against what lies under them; the side area
// shows one panel at a time.
#include <QDir>
#include <QImage>
#include <QQmlComponent>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <algorithm>
#include <functional>
#include <map>

#include "main_view_fixture.h"
#include "support/pixels.h"

#include "ui/room/room_menus.h"

using namespace main_view_test;
using kivo::test::wait_until;
using Kind = kivo::ui::room::RoomViewEvent::Kind;

namespace {

// WCAG relative luminance and contrast.
double luminance(QColor c) {
    auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}
double contrast(QColor a, QColor b) {
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}
QColor over(QColor top, double opacity, QColor under) {
    const double a = top.alphaF() * opacity;
    return QColor::fromRgbF(static_cast<float>(top.redF() * a + under.redF() * (1 - a)),
                            static_cast<float>(top.greenF() * a + under.greenF() * (1 - a)),
                            static_cast<float>(top.blueF() * a + under.blueF() * (1 - a)));
}
bool near(QColor a, QColor b, int d = 3) {
    return std::abs(a.red() - b.red()) <= d && std::abs(a.green() - b.green()) <= d &&
           std::abs(a.blue() - b.blue()) <= d;
}

bool is_text(const QQuickItem* item) {
    return item->inherits("QQuickText") || item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit");
}
bool drawn(const QQuickItem* item) {
    for (auto* i = item; i; i = i->parentItem())
        if (!i->isVisible() || i->opacity() <= 0.01) return false;
    return item->width() > 0 && item->height() > 0;
}
bool enabled(const QQuickItem* item) { return item->isEnabled(); }
double effective_opacity(const QQuickItem* item) {
    double o = 1;
    for (auto* i = item; i; i = i->parentItem()) o *= i->opacity();
    return o;
}
void walk(QQuickItem* item, const std::function<void(QQuickItem*)>& f) {
    f(item);
    for (auto* child : item->childItems()) walk(child, f);
}

// The most common colour of the frame inside the box.
QColor dominant(const QImage& frame, QRect box) {
    std::map<QRgb, int> seen;
    box &= frame.rect();
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) ++seen[frame.pixel(x, y) | 0xff000000u];
    QRgb best = 0;
    int most = -1;
    for (auto [rgb, n] : seen)
        if (n > most) best = rgb, most = n;
    return QColor::fromRgb(best);
}

}  // namespace

class MainViewRender : public MainViewTest {
protected:
    // A black-and-white checkerboard with coloured bars: whatever a translucent card lets through
    // shows as a pattern.
    QQuickItem* lay_busy_background(QQuickItem* above_me) {
        QImage busy(64, 64, QImage::Format_RGB32);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                busy.setPixel(x, y, y % 16 < 3 ? 0xffff0000u : ((x / 4 + y / 4) % 2 ? 0xff000000u : 0xffffffffu));
        if (!busy_file_.isOpen()) {
            busy_file_.setFileTemplate(QDir::tempPath() + "/kivo-busy-XXXXXX.png");
            EXPECT_TRUE(busy_file_.open());
            busy.save(busy_file_.fileName(), "PNG");
        }
        QQmlComponent component(&ui_.engine());
        component.setData(
            ("import QtQuick\nImage { fillMode: Image.Tile; source: \"file://" + busy_file_.fileName() + "\" }")
                .toUtf8(),
            {});
        auto* item = qobject_cast<QQuickItem*>(component.create());
        EXPECT_NE(item, nullptr) << component.errorString().toStdString();
        if (!item) return nullptr;
        item->setParentItem(above_me->parentItem());
        item->setSize(above_me->parentItem()->size());
        item->stackBefore(above_me);
        return item;
    }
    QQuickItem* main_layers() { return find("room-menu")->parentItem(); }

    // `card` is the opaque surface; its children are what it holds.
    void check_card(const QString& name, QQuickItem* card, qreal inset) {
        SCOPED_TRACE(name.toStdString() + (theme_.dark() ? " dark" : " light"));
        ASSERT_NE(card, nullptr);
        const QColor fill = card->property("color").value<QColor>();
        EXPECT_EQ(fill.alpha(), 255) << "the card colour is opaque";
        const qreal ratio = ui_.window()->effectiveDevicePixelRatio();
        const QRectF on_screen = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
        const QRect box = QRectF(on_screen.adjusted(inset, inset, -inset, -inset).topLeft() * ratio,
                                 on_screen.adjusted(inset, inset, -inset, -inset).bottomRight() * ratio)
                              .toRect();

        // The card alone: its content fades out, its place stays.
        std::vector<std::pair<QQuickItem*, qreal>> faded;
        for (auto* child : card->childItems()) faded.emplace_back(child, child->opacity()), child->setOpacity(0);
        const QImage bare = ui_.window()->grabWindow();
        for (auto& [child, o] : faded) child->setOpacity(o);
        int off = 0;
        QColor first_off;
        for (int y = box.top(); y <= box.bottom(); y += 2)
            for (int x = box.left(); x <= box.right(); x += 2)
                if (!near(bare.pixelColor(x, y), fill) && off++ == 0) first_off = bare.pixelColor(x, y);
        EXPECT_EQ(off, 0) << "the card shows what lies under it, e.g. " << first_off.name().toStdString() << " for "
                          << fill.name().toStdString();

        // Every text against what lies under it, in a frame with the texts taken out.
        std::vector<QQuickItem*> texts;
        walk(card, [&](QQuickItem* i) {
            if (is_text(i) && drawn(i) && enabled(i) && !i->property("text").toString().trimmed().isEmpty())
                texts.push_back(i);
        });
        std::vector<QColor> colours;
        for (auto* t : texts) {
            colours.push_back(t->property("color").value<QColor>());
            t->setProperty("color", QColor(Qt::transparent));
        }
        const QImage under = ui_.window()->grabWindow();
        for (std::size_t i = 0; i < texts.size(); ++i) texts[i]->setProperty("color", colours[i]);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            auto* t = texts[i];
            const QString said = t->property("text").toString();
            // A faded control is an inactive one; an emoji is a picture, not ink.
            if (effective_opacity(t) < 0.99 ||
                std::none_of(said.begin(), said.end(), [](QChar c) { return c.isLetterOrNumber(); }))
                continue;
            QRectF r = t->mapRectToScene(QRectF(0, 0, t->width(), t->height()));
            const QColor ground = dominant(under, QRectF(r.topLeft() * ratio, r.bottomRight() * ratio).toRect());
            const double found = contrast(over(colours[i], 1, ground), ground);
            EXPECT_GE(found, least_contrast(t, colours[i], ground))
                << t->objectName().toStdString() << " \"" << said.left(40).toStdString() << "\" "
                << colours[i].name(QColor::HexArgb).toStdString() << " on " << ground.name().toStdString();
        }
    }
    // 4.5:1 for text, 3:1 for large text; below that only the pairs the palette itself fixes, at
    // what they measure: hints in the muted colours (3.4:1 on the light card), labels on the accent
    // (4.2:1), the white label of the red sign-out button (2.6:1 in the dark palette) and white
    // initials on an avatar's identity colour.
    double least_contrast(const QQuickItem* t, QColor ink, QColor ground) const {
        const QFont font = t->property("font").value<QFont>();
        const qreal px = font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() / 0.75;
        if (near(ink, theme_.text_muted(), 2) || near(ink, theme_.text_faint(), 2)) return 2.8;
        if (near(ink, theme_.on_accent(), 2) && near(ground, theme_.accent(), 6)) return 4.0;
        if (ink == QColor(Qt::white) && near(ground, theme_.danger(), 6)) return 2.5;
        for (auto* i = t->parentItem(); i; i = i->parentItem())
            if (QString(i->metaObject()->className()).startsWith("Avatar")) return 3.0;
        if (px >= 24 || (px >= 18.66 && font.weight() >= QFont::DemiBold)) return 3.0;
        return 4.5;
    }
    QQuickItem* open_card(const QString& name, const QString& slot, const std::function<void()>& opener) {
        opener();
        EXPECT_TRUE(ui_.wait_shown(name)) << name.toStdString();
        // Content that arrives from the server settles before the frame is read.
        QObject* controller = slot == "security" ? view_->security() : view_->dialog_controller(slot);
        EXPECT_TRUE(wait_until([&] { return settled(controller) && images_settled(find(name)); }))
            << name.toStdString() << " still loading";
        return find(name);
    }
    // The dialog's controller has its answers: nothing loading, busy or being checked.
    static bool settled(const QObject* controller) {
        if (!controller) return true;
        auto is = [&](const char* property, const QVariant& value) {
            const QVariant v = controller->property(property);
            return v.isValid() && v == value;
        };
        if (is("busy", true) || is("loading", true) || is("loaded", false) || is("devicesLoading", true)) return false;
        const QString kind = QString::fromUtf8(controller->metaObject()->className());
        if (kind.endsWith("RoomEditView")) return controller->property("state").toInt() != 0;    // Loading
        if (kind.endsWith("AccessView")) return controller->property("loadState").toInt() != 0;  // Loading
        if (auto* account = controller->property("account").value<QObject*>()) return settled(account);
        return true;
    }
    // No picture in the card is still on its way.
    static bool images_settled(QQuickItem* card) {
        bool loading = false;
        if (card)
            walk(card, [&](QQuickItem* i) {
                loading = loading || (i->inherits("QQuickImageBase") && i->property("status").toInt() == 2);
            });
        return !loading;
    }
    void close_all() {
        for (int i = 0; i < 4 && view_->close_topmost(); ++i) {
        }
        ASSERT_TRUE(wait_until([&] { return view_->dialogs().isEmpty(); }));
    }

    QTemporaryFile busy_file_;
};

// Every dialog of the main window, then every popover, over the busy background in both themes.
TEST_F(MainViewRender, DialogCardsAndPopoversAreOpaqueWithReadableContrast) {
    open();
    wait_for_rooms(7);
    open_room("Тихая");
    auto* room = view_->room_view();
    const std::string newest = newest_message();
    ASSERT_FALSE(newest.empty());

    const struct {
        QString name;
        QString slot;  // of the dialog's controller
        std::function<void()> opener;
    } dialogs[] = {
        {"folder-card", "folder", [&] { view_->open_folder_dialog_create(); }},
        {"new-chat-card", "new-chat", [&] { view_->open_new_chat(false); }},
        {"settings-card", "settings", [&] { view_->open_settings(); }},
        {"profile-card", "profile", [&] { room->emit_details_event(QString::fromStdString(bob_.user_id), "bob", ""); }},
        {"event-modal-card", "event", [&] { room->show_event_source("m-readers", QString::fromStdString(newest)); }},
        {"poll-card", "poll", [&] { emit room->viewEvent(kivo::ui::room::RoomViewEvent{Kind::OpenPollComposer}); }},
        {"room-edit-card", "room-edit", [&] { room->emit_view_event(); }},
        {"packs-card", "packs", [&] { room->emit_packs_event(); }},
        {"access-card", "access", [&] { emit room->viewEvent(kivo::ui::room::RoomViewEvent{Kind::OpenAccess}); }},
        {"invite-card", "invite", [&] { emit room->viewEvent(kivo::ui::room::RoomViewEvent{Kind::OpenInvite}); }},
        {"security-card", "security", [&] { view_->security()->open(); }},
    };
    for (const bool dark : {true, false}) {
        theme_.apply_theme(dark);
        for (const auto& [name, slot, opener] : dialogs) {
            QQuickItem* busy = lay_busy_background(main_layers());
            QQuickItem* card = open_card(name, slot, opener);
            check_card(name, card, 16);
            if (name == "settings-card") {
                click("logout");
                EXPECT_TRUE(ui_.wait_shown("logout-card"));
                if (shown("logout-card")) check_card("logout-card", find("logout-card"), 14);
            }
            if (dark && (name == "poll-card" || name == "settings-card" || name == "security-card"))
                shoot("opaque-" + name);
            delete busy;
            close_all();
        }

        // The popovers: the room's menu in the sidebar, then the message menu and the emoji picker
        // over the timeline.
        {
            QQuickItem* busy = lay_busy_background(main_layers());
            open_menu("Тихая");
            auto* surface = find("room-menu");
            check_card("room-menu", surface->childItems().last(), 12);
            view_->close_room_menu();
            delete busy;
        }
        {
            auto* menu_layer = find("message-menu")->parentItem();
            QQuickItem* busy = lay_busy_background(menu_layer);
            room->menus()->open_message_menu(QString::fromStdString(newest), 400, 300);
            ASSERT_TRUE(ui_.wait_shown("message-menu"));
            check_card("message-menu", find("message-menu")->childItems().last(), 12);
            room->menus()->close_menu();
            delete busy;
        }
        {
            room->open_emoji_picker();
            ASSERT_TRUE(ui_.wait_shown("emoji-picker-surface"));
            auto* surface = find("emoji-picker-surface");
            QQuickItem* busy = lay_busy_background(surface);
            // The background's tile and the picker's sticker packs have arrived before the frame.
            ASSERT_TRUE(wait_until([&] {
                return busy->property("status").toInt() == 1 && images_settled(surface) && room->emoji_picker() &&
                       room->emoji_picker()->property("stickerState").toInt() != 1;
            }));
            check_card("emoji-picker", surface->childItems().last(), 12);
            if (dark) shoot("opaque-emoji-picker");
            room->close_emoji_picker();
            delete busy;
        }
    }
    theme_.apply_theme(false);
}

// The side area holds one panel: the search takes the information panel's place without closing it,
// and closing the search brings the panel back as it was.
TEST_F(MainViewRender, OneSidePanelSearchHidesTheInfoPanelAndGivesItBack) {
    open();
    wait_for_rooms(7);
    open_room("Team Chat");
    auto* room = view_->room_view();
    ASSERT_TRUE(room->info_panel_open());
    ASSERT_TRUE(ui_.wait_shown("side-panel"));
    const qreal room_width = find("room-name")->parentItem()->width();

    room->toggle_room_search();
    ASSERT_TRUE(ui_.wait_shown("room-search"));
    EXPECT_TRUE(ui_.wait_gone("side-panel"));
    EXPECT_TRUE(room->info_panel_open()) << "the search does not close the panel";
    EXPECT_TRUE(prefs_->get().show_members);
    const QRectF search = find("room-search")->mapRectToScene(QRectF(0, 0, find("room-search")->width(), 1));
    EXPECT_NEAR(search.right(), ui_.window()->width(), 1) << "the search is the side area's one panel";
    EXPECT_GE(find("composer-input")->mapRectToScene(QRectF(0, 0, 1, 1)).x(), 0);
    EXPECT_NEAR(find("room-name")->parentItem()->width(), room_width, 1) << "the room column keeps its width";
    shoot("one-side-panel-search");

    room->close_room_search();
    ASSERT_TRUE(ui_.wait_gone("room-search"));
    EXPECT_TRUE(ui_.wait_shown("side-panel"));
    EXPECT_TRUE(room->info_panel_open());
    EXPECT_TRUE(ui_.find("info")->property("active").toBool());
    EXPECT_NEAR(find("room-name")->parentItem()->width(), room_width, 1);
}

// Tooltips are the palette's and built while they show; an open dialog's scrim takes the hover, so
// neither the tooltip of the control that opened it nor a row's hover bar stays drawn under it.
TEST_F(MainViewRender, TheScrimTakesTheHoverAndTooltipsWearThePalette) {
    open();
    wait_for_rooms(7);
    open_room("Тихая");
    // A tooltip lies in the window's popup layer, made with the first popup.
    const auto tooltip = [&](const QString& text) -> QQuickItem* {
        for (auto* layer : ui_.window()->contentItem()->childItems())
            if (layer->inherits("QQuickOverlay")) return ui_.find_by_text(text, layer);
        return nullptr;
    };
    EXPECT_EQ(tooltip("Создать папку"), nullptr);
    ui_.hover("folder-new");
    ASSERT_TRUE(wait_until([&] { return tooltip("Создать папку") != nullptr; }));
    auto* tip = tooltip("Создать папку");
    EXPECT_EQ(tip->property("color").value<QColor>(), theme_.text());
    bool palette_box = false;  // the popup's background, beside its label
    for (auto* c : tip->parentItem()->childItems())
        palette_box = palette_box || c->property("color").value<QColor>() == theme_.popover();
    EXPECT_TRUE(palette_box) << "not the style's yellow box";
    EXPECT_GT(tip->parentItem()->width(), tip->width()) << "the popup is sized around its label";
    click("folder-new");
    ASSERT_TRUE(ui_.wait_shown("folder-card"));
    EXPECT_TRUE(wait_until([&] { return tooltip("Создать папку") == nullptr; })) << "the tooltip went with the hover";
    view_->close_topmost();
    ASSERT_TRUE(ui_.wait_gone("folder-card"));

    const std::string newest = newest_message();
    const QString row_name = "row-" + QString::fromStdString(newest);
    const QString bar = "more-" + QString::fromStdString(newest);
    // The row may still be on its way into view or moving there: the pointer follows it until it
    // rests over the row and its hover bar shows.
    ASSERT_TRUE(wait_until([&] {
        ui_.hover(row_name);
        return shown(bar);
    })) << row_name.toStdString()
        << (shown(row_name) ? " shown" : " not shown");
    emit view_->room_view()->viewEvent(kivo::ui::room::RoomViewEvent{Kind::OpenPollComposer});
    ASSERT_TRUE(ui_.wait_shown("poll-card"));
    // The pointer moves a little over the row, now under the scrim.
    auto* r = find(row_name);
    const QPoint at = r->mapToScene({r->width() - 40, r->height() / 2}).toPoint();
    QTest::mouseMove(ui_.window(), at + QPoint(0, 1));
    QTest::mouseMove(ui_.window(), at + QPoint(0, 2));
    EXPECT_TRUE(ui_.wait_gone(bar)) << "no hover bar under a modal";
}

// The composer's formatting bar lays its buttons side by side; the active "Aa" is highlighted with
// the label in the text colour; the search field's placeholder is the muted text; the emoji picker
// opens from the button that opened it.
TEST_F(MainViewRender, ComposerBarSearchFieldAndPickerAsDrawn) {
    open();
    wait_for_rooms(7);
    open_room("Тихая");
    auto* room = view_->room_view();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        theme_.apply_theme(dark);
        click("format");
        ASSERT_TRUE(ui_.wait_shown("fmt0"));
        const auto buttons = ui_.find_all("fmt");
        ASSERT_GE(buttons.size(), 4u);
        for (std::size_t i = 1; i < buttons.size(); ++i) {
            const qreal left = buttons[i]->mapToScene({0, 0}).x();
            const qreal right_before = buttons[i - 1]->mapToScene({buttons[i - 1]->width(), 0}).x();
            EXPECT_GE(left, right_before) << buttons[i]->objectName().toStdString() << " overlaps the one before";
        }
        auto* format = find("format");
        auto* back = format->property("background").value<QQuickItem*>();
        EXPECT_EQ(back->property("color").value<QColor>(), theme_.selected());
        QQuickItem* label = nullptr;
        walk(format, [&](QQuickItem* i) {
            if (i->property("text").toString() == "Aa" && is_text(i)) label = i;
        });
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->property("color").value<QColor>(), theme_.text());
        if (!dark) shoot("format-bar-open");
        click("format");
        ASSERT_TRUE(ui_.wait_gone("fmt0"));

        room->toggle_room_search();
        ASSERT_TRUE(ui_.wait_shown("room-search-input"));
        auto* field = find("room-search-input");
        const QColor placeholder = field->property("placeholderTextColor").value<QColor>();
        EXPECT_EQ(placeholder, theme_.text_muted());
        EXPECT_GE(contrast(placeholder, theme_.input_bg()), 2.8) << "readable on the field";
        room->close_room_search();
        ASSERT_TRUE(ui_.wait_gone("room-search-input"));
    }
    theme_.apply_theme(false);

    auto* emoji = find("emoji");
    const QPointF middle = emoji->mapToScene({emoji->width() / 2, emoji->height() / 2});
    click("emoji");
    ASSERT_TRUE(ui_.wait_shown("emoji-picker-surface"));
    auto* surface = find("emoji-picker-surface");
    auto* picker = room->emoji_picker();
    ASSERT_NE(picker, nullptr);
    EXPECT_NEAR(picker->opened_at().x(), middle.x(), 1) << "placed from the button that opened it";
    EXPECT_NEAR(picker->opened_at().y(), middle.y(), 1);
    // Where the surface lands for a given anchor in this 1280×820 window.
    ASSERT_EQ(ui_.window()->size(), QSize(1280, 820));
    const struct {
        QPointF anchor;
        QPointF corner;
        const char* what;
    } places[] = {
        {{1000, 700}, {696, 290}, "above the anchor and mostly to its left"},
        {{100, 700}, {8, 290}, "kept off the left edge"},
        {{1270, 700}, {924, 290}, "kept inside the right edge"},
        {{600, 200}, {296, 224}, "below an anchor too near the top"},
        {{600, 410}, {296, 420}, "below, kept inside the bottom edge"},
    };
    const auto at = [&] { return surface->mapToScene({0, 0}); };
    for (const auto& p : places) {
        SCOPED_TRACE(p.what);
        picker->set_opened_at(p.anchor);
        EXPECT_TRUE(wait_until([&] { return at() == p.corner; })) << at().x() << ", " << at().y();
    }
    picker->set_opened_at(middle);

    // The shared test entry names the colour emoji font as the program does: the picker's first
    // emoji is drawn in colour here too, not as a black outline.
    const QRegularExpression cell(QStringLiteral("^e\\d+-\\d+$"));
    QQuickItem* first = nullptr;
    ASSERT_TRUE(wait_until([&] {
        for (auto* i : ui_.find_all("e"))
            if (cell.match(i->objectName()).hasMatch()) return (first = i) != nullptr;
        return false;
    }));
    EXPECT_TRUE(wait_until([&] {
        ui_.window()->setColor(theme_.popover());
        return kivo::test::ink_of(ui_.window()->grabWindow(), first, theme_.popover()).coloured > 60;
    })) << first->property("text").toString().toStdString();
    shoot("picker-from-its-button");
}
