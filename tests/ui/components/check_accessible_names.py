#!/usr/bin/env python3
"""Fails when a focusable control in the program's QML says nothing to assistive technology.

Every QML file under the given folder is read; each object of a control type (a button, a menu
entry, a switch row, a text field, or a component of the program built on one) must be named:
by `Accessible.name`, or by the property that its type turns into its name (`text` for the
templates' buttons, `label` for a TextButton, which sets `text: label`, and so on, found by reading
the component files themselves). Controls that take no keyboard focus (`focusPolicy: Qt.NoFocus`,
a field that is read only and off the Tab order) and those hidden from the accessibility tree
(`Accessible.ignored: true`) are left out. `--self-test` runs the checker on samples first.
"""
import pathlib
import re
import sys

# The base controls and the properties that name them.
BASE = {
    "T.AbstractButton": {"text"},
    "T.Button": {"text"},
    "T.MenuItem": {"text"},
    "T.ItemDelegate": {"text"},
    "T.TabButton": {"text"},
    "Button": {"text"},
    "TextField": {"placeholderText"},
    "TextArea": {"placeholderText"},
    "TextInput": set(),
    "TextEdit": set(),
}
FIELDS = {"TextInput", "TextEdit"}
NAME_KEYS = {"Accessible.name"}

OBJECT = re.compile(r"(?:component\s+(\w+)\s*:\s*)?\b((?:[A-Z]\w*\.)?[A-Z]\w*)\s*\{")
ASSIGN = re.compile(r"^\s*((?:[A-Za-z]\w*\.)*[A-Za-z_]\w*)\s*:\s*(.*)$")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    out = []
    for line in text.splitlines():
        # Keep strings; drop // comments outside them.
        cut, quote = None, None
        for i, ch in enumerate(line):
            if quote:
                if ch == quote and line[i - 1] != "\\":
                    quote = None
            elif ch in "\"'":
                quote = ch
            elif line.startswith("//", i):
                cut = i
                break
        out.append(line if cut is None else line[:cut])
    return "\n".join(out)


def objects(text):
    """Yields (inline component name or None, type, own assignments, start line) for each object."""
    for m in OBJECT.finditer(text):
        start = m.end()
        depth, i = 1, start
        while i < len(text) and depth:
            if text[i] == "{":
                depth += 1
            elif text[i] == "}":
                depth -= 1
            i += 1
        body = text[start : i - 1]
        # The object's own lines: those at depth 0 inside its body.
        own, depth = {}, 0
        for line in body.splitlines():
            if depth == 0:
                a = ASSIGN.match(line)
                if a:
                    own[a.group(1)] = a.group(2).strip()
            depth += line.count("{") - line.count("}")
        yield m.group(1), m.group(2), own, text.count("\n", 0, m.start()) + 1


def naming_of(own, base_names, props):
    """The properties whose setting names a type built on a base named by `base_names`; None when
    the type names itself (a fixed text or an expression of its own)."""
    for key in ["Accessible.name"] + sorted(base_names):
        if key not in own:
            continue
        ref = re.fullmatch(r"(?:\w+\.)?(\w+)", own[key])
        if ref and ref.group(1) in props:
            return {ref.group(1)}
        if ref and (ref.group(1) in base_names or ref.group(1) == "text"):
            continue  # it passes on another naming property: that one decides
        return None
    return set(base_names)


class Type:
    def __init__(self, base, own, props, required):
        self.base, self.own, self.props, self.required = base, own, props, required
        self.names = None  # the naming properties; None: it names itself
        self.field = False  # a text field: focusable only on the Tab order
        self.tab = False  # a field on the Tab order
        self.silent = False  # takes no focus or is hidden from assistive technology


def load(files):
    """Types of the program by folder and name: file components and inline ones."""
    types = {}
    for path, text in files:
        found = list(objects(text))
        if not found:
            continue
        props = set(re.findall(r"^\s*(?:required\s+|readonly\s+|default\s+)*property\s+\S+\s+(\w+)", text, re.M))
        required = set(re.findall(r"^\s*required\s+property\s+\S+\s+(\w+)", text, re.M))
        _, base, own, _ = found[0]
        types[(path.parent, path.stem)] = Type(base, own, props, required)
        for inline, ibase, iown, _ in found:
            if inline:
                types[(path.parent, inline)] = Type(ibase, iown, props, set())
    return types


def candidates(types, folder, name):
    """The types a name may stand for: the one in the same folder, else every folder's."""
    if (folder, name) in types:
        return [((folder, name), types[(folder, name)])]
    return [(k, t) for k, t in types.items() if k[1] == name]


def lookup(types, folder, name):
    found = candidates(types, folder, name)
    return found[0][1] if len(found) == 1 else None


def resolve(types):
    """Works out each type from its base, bases first."""
    done = {}
    for name, names in BASE.items():
        t = Type(None, {}, set(), set())
        t.names, t.field = set(names), name in FIELDS
        done[name] = t

    def resolved(key, t, depth):
        if getattr(t, "resolved", False):
            return t
        base = of(key[0], t.base, depth + 1)
        if base is None:
            return None
        t.field = base.field
        t.tab = base.tab or t.own.get("activeFocusOnTab") == "true"
        t.silent = base.silent or t.own.get("focusPolicy") == "Qt.NoFocus" or t.own.get("Accessible.ignored") == "true"
        t.names = None if base.names is None else naming_of(t.own, base.names, t.props)
        if t.names is not None and t.names & t.required:
            t.names = None  # filled by the model that makes the rows: a delegate's name is its data
        t.resolved = True
        return t

    def of(folder, name, depth=0):
        if name in done:
            return done[name]
        t = lookup(types, folder, name)
        if t is None or depth > 20:
            return None
        return resolved(next(k for k, v in types.items() if v is t), t, depth)

    def all_of(folder, name):
        """Each type the name may stand for, resolved (one, unless it is in two folders)."""
        if name in done:
            return [done[name]]
        found = [resolved(k, t, 0) for k, t in candidates(types, folder, name)]
        return [t for t in found if t is not None]

    return all_of


def needs_name(t, own):
    """Whether an object of type `t` with these assignments is a control that must be named."""
    if t.names is None or t.silent:
        return False
    if own.get("Accessible.ignored") == "true" or own.get("focusPolicy") == "Qt.NoFocus":
        return False
    if t.field and not (t.tab or own.get("activeFocusOnTab") == "true"):
        return False
    return own.get("visible") != "false"


def unnamed(files):
    """The unnamed controls, and how many controls were checked."""
    types = load(files)
    of = resolve(types)
    bad, checked = [], 0
    for path, text in files:
        for i, (inline, kind, own, line) in enumerate(objects(text)):
            if i == 0 or inline:
                continue  # a component's own root: its users name it
            # A name in two folders is checked as each of them: the checker cannot tell which.
            controls = [t for t in of(path.parent, kind) if needs_name(t, own)]
            if not controls:
                continue
            checked += 1
            if all(any(key in own for key in t.names | NAME_KEYS) for t in controls):
                continue
            bad.append(f"{path}:{line}: {kind} without an accessible name")
    return bad, checked


SAMPLES = {
    "Pressable": "import QtQuick.Templates as T\nT.AbstractButton {\n    property string label\n    text: label\n}\n",
    "Named": "import QtQuick\nPressable {\n    label: \"Отправить\"\n}\n",
    "Silent": "import QtQuick\nItem {\n    Pressable {\n        objectName: \"x\"\n    }\n}\n",
    "Icon": "import QtQuick.Templates as T\nItem {\n    T.AbstractButton {\n        Accessible.name: \"Закрыть\"\n    }\n    T.AbstractButton {\n        focusPolicy: Qt.NoFocus\n    }\n    TextInput {\n        activeFocusOnTab: true\n    }\n}\n",
    # The same name in two folders, named by different properties; used from a third.
    "a/Chip": "import QtQuick.Templates as T\nT.AbstractButton {\n    property string label\n    text: label\n}\n",
    "b/Chip": "import QtQuick\nItem {\n    property string caption\n}\n",
    "c/Chips": "import QtQuick\nItem {\n    Chip {\n        objectName: \"bare\"\n    }\n    Chip {\n        label: \"Друзья\"\n    }\n}\n",
}
# Controls the samples hold that must be checked: Silent's Pressable, Icon's named button and its
# field, and the two chips (a component's own root is left to its users).
SAMPLE_CHECKED = 5
# Fewer controls checked than this in the program means the reading of the files broke.
LEAST_CHECKED = 200  # 233 when this was written


def self_test():
    files = [(pathlib.Path(name + ".qml"), strip_comments(text)) for name, text in SAMPLES.items()]
    bad, checked = unnamed(files)
    want = [
        "Silent.qml:3: Pressable without an accessible name",
        "Icon.qml:9: TextInput without an accessible name",
        "c/Chips.qml:3: Chip without an accessible name",
    ]
    if sorted(bad) != sorted(want) or checked != SAMPLE_CHECKED:
        print("self-test failed:", bad, f"{checked} checked")
        return False
    return True


def main(argv):
    args = [a for a in argv[1:] if a != "--self-test"]
    if "--self-test" in argv and not self_test():
        return 1
    root = pathlib.Path(args[0])
    files = [(p.relative_to(root), strip_comments(p.read_text(encoding="utf-8"))) for p in sorted(root.rglob("*.qml"))]
    bad, checked = unnamed(files)
    for line in bad:
        print(line)
    print(f"{checked} controls checked")
    if checked < LEAST_CHECKED:
        print(f"fewer than {LEAST_CHECKED} controls found: the QML was not read as it should be")
        return 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
