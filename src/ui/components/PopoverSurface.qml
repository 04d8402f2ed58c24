import QtQuick
import Kivo.Ui

// The surface of the program's own popups and menus: `popover` with a hairline border and a soft
// shadow of `shadow` below it (offset (0, 6), blur 16).
Item {
    id: surface
    property real radius: 10
    default property alias content: body.data

    // The keyboard in a menu: Up and Down (and Tab) walk its entries, wrapping; `enter` gives the
    // first entry the keyboard when the menu opens, `leave` gives it back to what had it before.
    property Item opener: null
    // The opener showed its focus ring (reached by keyboard): it shows it again when it gets the keyboard back.
    property bool openerRing: false
    function entries() {
        const out = [];
        let item = surface;
        for (let i = 0; i < 200; ++i) {
            item = item.nextItemInFocusChain(true);
            if (!item || item === surface || !holds(item) || out.indexOf(item) >= 0)
                break;
            out.push(item);
        }
        return out;
    }
    function holds(item) {
        for (let p = item; p; p = p.parent)
            if (p === surface)
                return true;
        return false;
    }
    function step(forward) {
        const list = entries();
        if (list.length === 0)
            return;
        const at = list.indexOf(surface.Window.activeFocusItem);
        const next = at < 0 ? list[forward ? 0 : list.length - 1] : list[(at + (forward ? 1 : list.length - 1)) % list.length];
        next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason);
    }
    function enter(first) {
        const focus = surface.Window.activeFocusItem;
        if (!holds(focus)) {
            opener = focus;
            openerRing = focus !== null && focus.visualFocus === true;
        }
        focusFirst(first);
    }
    function focusFirst(first) {
        const list = entries();
        const pick = first !== undefined && first !== null ? first : list.length > 0 ? list[0] : null;
        if (pick)
            pick.forceActiveFocus(Qt.TabFocusReason);
    }
    function leave() {
        const focus = surface.Window.activeFocusItem;
        // An entry that gave the keyboard to a control or a field of its own choosing keeps it there.
        const placed = focus && !holds(focus) && focus.visible && (focus.activeFocusOnTab || focus instanceof TextInput || focus instanceof TextEdit);
        if (opener && !placed)
            opener.forceActiveFocus(openerRing ? Qt.TabFocusReason : Qt.OtherFocusReason);
        opener = null;
    }
    // A menu that shows and hides as a whole sets this: its first entry takes the keyboard when it
    // shows, and the control that had it gets it back when it hides.
    property bool focusOnOpen: false
    onVisibleChanged: {
        if (!focusOnOpen)
            return;
        if (visible)
            enter();
        else
            leave();
    }
    // A menu whose own keys give Up a meaning while the surface itself has the keyboard sets this:
    // Up then goes to them, and Down still enters the entries.
    property bool upOnSurfaceIsTheMenus: false
    function walk(event, forward) {
        const onSurface = surface.Window.activeFocusItem === surface;
        event.accepted = event.modifiers === Qt.NoModifier && (forward || !onSurface || !upOnSurfaceIsTheMenus);
        if (event.accepted)
            step(forward);
    }
    // These run before a Keys.onPressed of the menu's own.
    Keys.onUpPressed: event => walk(event, false)
    Keys.onDownPressed: event => walk(event, true)
    Keys.onTabPressed: step(true)
    Keys.onBacktabPressed: step(false)

    // Qt 6.4 has no blur for items: the shadow is a stack of ever wider translucent copies of the
    // shape, which fades out over the blur distance like a blurred edge.
    Repeater {
        model: 8
        Rectangle {
            required property int index
            readonly property real spread: (index + 0.5) * 16 / 8 - 8
            x: -spread
            y: 6 - spread
            // Qt 6.4's qmllint does not know that a delegate declared here sees this file's ids.
            // qmllint disable unqualified
            width: surface.width + 2 * spread
            height: surface.height + 2 * spread
            radius: Math.max(0, surface.radius + spread)
            // qmllint enable unqualified
            color: Qt.rgba(Theme.shadow.r, Theme.shadow.g, Theme.shadow.b, Theme.shadow.a / 8)
            visible: width > 0 && height > 0
        }
    }
    Rectangle {
        id: body
        anchors.fill: parent
        radius: surface.radius
        color: Theme.popover
        border.width: 0.5
        border.color: Theme.popover_border
    }
}
