#!/usr/bin/env python3
"""The whole path a person takes, once: the real program in a real X server (Xvfb) against the
test homeserver, signed in by keyboard, a room opened with Ctrl+K and Enter, a message typed and
sent with Enter. The server's own data must then hold that message exactly once. Then, by keyboard
alone, a reply through the message menu, and a room made in the new-chat dialog, which opens with its
composer ready: a message typed there lands in that room. The program must have printed no Qt or QML
warning on the way (its stderr and its log both read).

usage: smoke.py KIVO HOMESERVER SEED
"""
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOM = "Team"  # ASCII: xdotool cannot type every Cyrillic letter into Xvfb's keymap
BODY = "smoke test: hello from the keyboard"
REPLY = "smoke reply by keyboard"
NEW_ROOM = "Smoke keys"
IN_NEW_ROOM = "first words in the new room"
TIMEOUT = 60.0


class Failure(Exception):
    pass


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


class Lines:
    """A process's stderr, read on a thread, so that waits can look for a line without blocking."""

    def __init__(self, stream, name):
        self.seen = []
        self.fresh = queue.Queue()
        self.name = name
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.seen.append(line)
            self.fresh.put(line)

    def wait_for(self, pattern, what):
        rx = re.compile(pattern)
        end = time.monotonic() + TIMEOUT
        while time.monotonic() < end:
            try:
                line = self.fresh.get(timeout=0.2)
            except queue.Empty:
                continue
            if rx.search(line):
                return line
        raise Failure(f"{what}: no line matching {pattern!r} from {self.name} in {TIMEOUT:.0f} s")


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    if not number:
        raise Failure("Xvfb did not start")
    return xvfb, ":" + number


def xdotool(display, *args):
    env = dict(os.environ, DISPLAY=display)
    done = subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=TIMEOUT)
    if done.returncode != 0:
        raise Failure(f"xdotool {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout.strip()


def keys(display, window, *names):
    for name in names:
        xdotool(display, "key", "--window", window, "--clearmodifiers", name)
        time.sleep(0.15)


def type_text(display, window, text):
    xdotool(display, "type", "--window", window, "--delay", "40", text)


def dump(base_url):
    with urllib.request.urlopen(base_url + "/_test/dump", timeout=10) as answer:
        return json.load(answer)


def sent_where(model, body):
    """(room name, sender) of every stored message whose body is `body`."""
    found = []
    for room in model.get("rooms", {}).values():
        name = None
        for event in room.get("events", []):
            if event.get("type") == "m.room.name" and event.get("state_key") == "":
                name = event.get("content", {}).get("name")
        for event in room.get("events", []):
            if event.get("type") == "m.room.message" and event.get("content", {}).get("body") == body:
                found.append((name, event.get("sender")))
    return found


def rooms_named(model, name):
    """(name, creator) of every stored room whose current name is `name`."""
    found = []
    for room in model.get("rooms", {}).values():
        current, creator = None, None
        for event in room.get("events", []):
            if event.get("type") == "m.room.name" and event.get("state_key") == "":
                current = event.get("content", {}).get("name")
            if event.get("type") == "m.room.create":
                creator = event.get("sender")
        if current == name:
            found.append((current, creator))
    return found


def messages_in(model, name):
    """(type, sender) of every message in the rooms named `name`."""
    found = []
    for room in model.get("rooms", {}).values():
        events = room.get("events", [])
        names = [e.get("content", {}).get("name") for e in events
                 if e.get("type") == "m.room.name" and e.get("state_key") == ""]
        if names and names[-1] == name:
            found += [(e.get("type"), e.get("sender")) for e in events
                      if e.get("type") in ("m.room.message", "m.room.encrypted")]
    return found


# Every message of Qt's own handler starts with its kind, so a warning is told from other output.
QT_MESSAGE_PATTERN = "[qt %{type}] %{if-category}%{category}: %{endif}%{message}"
QT_WARNING = re.compile(r"^\[qt (warning|critical|fatal)\] ")
# The program's own log lines at warning level or above, in its log file or on stderr.
LOG_WARNING = re.compile(r"^\d{4}-\d\d-\d\dT[\d:.]+Z +(WARN|ERROR) ")
COLOUR = re.compile(r"\x1b\[[0-9;]*m")


def program_warnings(stderr_lines, log_text):
    """The warnings among what Kivo printed: Qt's and QML's on stderr, the program's own in either."""
    lines = [COLOUR.sub("", line) for line in list(stderr_lines) + log_text.splitlines()]
    return [line for line in lines if QT_WARNING.search(line) or LOG_WARNING.search(line)]


def check_no_warnings(app_log, log_path):
    try:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            log_text = f.read()
    except FileNotFoundError:
        log_text = ""
    found = program_warnings(app_log.seen, log_text)
    if found:
        raise Failure("Kivo printed warnings:\n  " + "\n  ".join(found))
    log("no warning from Kivo on stderr or in its log")


def replies_to(model, body):
    """How many stored messages containing `body` are replies."""
    n = 0
    for room in model.get("rooms", {}).values():
        for event in room.get("events", []):
            content = event.get("content", {})
            if event.get("type") == "m.room.message" and body in content.get("body", ""):
                if content.get("m.relates_to", {}).get("m.in_reply_to", {}).get("event_id"):
                    n += 1
    return n


def keyboard_reply_and_dialog(display, window, hs_log, base_url):
    """From the composer: Shift+Tab twice reaches the timeline on the newest message, Shift+F10
    opens its menu on "Ответить", Enter starts the reply, which is typed and sent. Then Ctrl+K and
    Shift+Tab reach "Новый чат"; Enter opens its dialog, whose first field has the keyboard. Two
    Shift+Tab from it reach the "Комната" tab, Enter shows the room form with its name field
    focused; a name and Enter make the room, which opens: what is typed next is sent there."""
    keys(display, window, "shift+Tab", "shift+Tab")
    keys(display, window, "shift+F10")
    time.sleep(0.5)
    keys(display, window, "Return")
    time.sleep(0.5)
    type_text(display, window, REPLY)
    keys(display, window, "Return")
    hs_log.wait_for(r"PUT /_matrix/client/v3/rooms/[^ ]+/send/[^ ]+ 200", "sending the reply")
    time.sleep(2.0)
    if replies_to(dump(base_url), REPLY) != 1:
        raise Failure(f"the server holds no single reply with {REPLY!r}")
    log("replied by keyboard through the message menu")

    keys(display, window, "ctrl+k", "shift+Tab", "Return")
    time.sleep(1.0)
    # The dialog's first field has the keyboard: what is typed searches the directory.
    type_text(display, window, "bob")
    hs_log.wait_for(r"POST /_matrix/client/v3/user_directory/search 200", "typing into the new-chat dialog")
    log("the new-chat dialog took the keyboard")
    keys(display, window, "shift+Tab", "shift+Tab", "Return")
    time.sleep(1.0)
    type_text(display, window, NEW_ROOM)
    keys(display, window, "Return")
    hs_log.wait_for(r"POST /_matrix/client/v3/createRoom 200", "making the room by keyboard")
    created = rooms_named(dump(base_url), NEW_ROOM)
    if created != [(NEW_ROOM, "@alice:localhost")]:
        raise Failure(f"the server holds the rooms named {NEW_ROOM!r} as {created}, not one of alice's")
    log(f"made the room {NEW_ROOM!r} by keyboard")
    # The new room is open and its composer has the keyboard. The room is encrypted (the form's
    # default), so the server sees one encrypted message from alice there, not its text.
    time.sleep(2.0)
    type_text(display, window, IN_NEW_ROOM)
    keys(display, window, "Return")
    hs_log.wait_for(r"PUT /_matrix/client/v3/rooms/[^ ]+/send/[^ ]+ 200", "sending in the new room")
    time.sleep(2.0)  # a doubled send would come within these moments
    written = messages_in(dump(base_url), NEW_ROOM)
    if written != [("m.room.encrypted", "@alice:localhost")]:
        raise Failure(f"the new room holds the messages {written}, not one encrypted one from alice")
    log(f"the new room opened with its composer ready: one message from alice in {NEW_ROOM!r}")


def run(kivo, homeserver, seed, home):
    hs = subprocess.Popen([homeserver, "--seed", seed, "--log-requests"], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    procs = [hs]
    try:
        first = hs.stdout.readline().decode()
        match = re.search(r'"base_url":"([^"]+)"', first)
        if not match:
            raise Failure(f"the homeserver printed no base URL: {first!r}")
        base_url = match.group(1)
        hs_log = Lines(hs.stderr, "the homeserver")
        log(f"homeserver at {base_url}")

        xvfb, display = start_xvfb()
        procs.append(xvfb)
        log(f"Xvfb on {display}")

        data = os.path.join(home, "data")
        os.makedirs(os.path.join(data, "chat.kivo.desktop"), mode=0o700)
        os.makedirs(os.path.join(home, "config"), mode=0o700)
        with open(os.path.join(data, "chat.kivo.desktop", "prefs.json"), "w") as f:
            json.dump({"last_server": base_url, "extra_servers": [base_url]}, f)
        runtime = os.path.join(home, "runtime")
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", XDG_DATA_HOME=data,
                   XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_RUNTIME_DIR=runtime,
                   KIVO_KEYRING="file", QT_MESSAGE_PATTERN=QT_MESSAGE_PATTERN)
        app = subprocess.Popen([kivo], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        procs.insert(0, app)
        app_log = Lines(app.stderr, "Kivo")

        window = xdotool(display, "search", "--sync", "--onlyvisible", "--name", "Kivo").splitlines()[0]
        log(f"window {window}")
        # The form shows once the server's sign-in kinds are known.
        hs_log.wait_for(r"GET /_matrix/client/v3/login 200", "the sign-in form")
        time.sleep(1.0)
        xdotool(display, "windowfocus", "--sync", window)
        type_text(display, window, "alice")
        keys(display, window, "Tab")
        type_text(display, window, "alice-demo")
        keys(display, window, "Return")
        hs_log.wait_for(r"POST /_matrix/client/v3/login 200", "signing in")
        # A first sign-in of an account without key storage makes it and shows the recovery key
        # once; the person says they kept it (the switch) and goes on (its button).
        hs_log.wait_for(r"POST /_matrix/client/v3/room_keys/version 200", "the key backup being made")
        hs_log.wait_for(r"GET /_matrix/client/v3/sync 200", "the first sync")
        log("signed in")
        time.sleep(2.0)
        keys(display, window, "Tab", "Tab", "space", "Tab", "Return")
        log("kept the recovery key")
        time.sleep(1.0)

        keys(display, window, "ctrl+k")
        time.sleep(0.5)
        type_text(display, window, ROOM)
        time.sleep(0.5)
        keys(display, window, "Return")
        # The opened room's composer has the keyboard: typing reaches it (its typing notice says so).
        time.sleep(1.0)
        type_text(display, window, BODY)
        hs_log.wait_for(r"PUT /_matrix/client/v3/rooms/\{roomId\}/typing/", "typing into the composer")
        log("typed into the room's composer")
        keys(display, window, "Return")
        hs_log.wait_for(r"PUT /_matrix/client/v3/rooms/[^ ]+/send/[^ ]+ 200", "sending")
        # A doubled send would come within the next moments; look after they passed.
        time.sleep(3.0)
        sent = sent_where(dump(base_url), BODY)
        if sent != [(ROOM, "@alice:localhost")]:
            raise Failure(f"the server holds the message as {sent}, not once in {ROOM!r} from alice")
        log(f"the server holds the message once, in {ROOM!r}, from alice")
        keyboard_reply_and_dialog(display, window, hs_log, base_url)
        if app.poll() is not None:
            raise Failure(f"Kivo ended early with {app.returncode}")
        check_no_warnings(app_log, os.path.join(data, "chat.kivo.desktop", "kivo.log"))
    except Failure:
        for name, lines in (("Kivo", locals().get("app_log")), ("homeserver", locals().get("hs_log"))):
            if lines:
                print(f"--- last lines of {name}:", *lines.seen[-30:], sep="\n")
        raise
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    for tool in ("Xvfb", "xdotool"):
        if not shutil.which(tool):
            print(f"smoke: {tool} is missing (scripts/install-deps installs it)", file=sys.stderr)
            return 1
    home = tempfile.mkdtemp(prefix="kivo-smoke-")
    try:
        run(*sys.argv[1:], home)
    except Failure as failure:
        print(f"smoke: FAILED: {failure}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print("smoke: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
