#!/usr/bin/python3
"""A small Secret Service (org.freedesktop.secrets) for tests, served on a private bus.

One collection, aliased "default". Behaviour is set on the command line:
  --address ADDR      the bus to serve on
  --state FILE        written after every change: items and the calls that matter, as JSON
  --item SECRET       an item of Kivo's master-key schema holding SECRET exists from the start
  --locked            the collection starts locked
  --dismiss           every unlock prompt is dismissed (the user closed it)
  --fail-store        CreateItem fails
Prints "ready" once the name is owned.
"""
import argparse
import json
import os

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
ITEM = "org.freedesktop.Secret.Item"
PROMPT = "org.freedesktop.Secret.Prompt"
BASE = "/org/freedesktop/secrets"
COLLECTION_PATH = BASE + "/collection/login"


class Failed(dbus.exceptions.DBusException):
    def __init__(self, name, text):
        super().__init__(text, name=name)


class State:
    def __init__(self, args):
        self.args = args
        self.locked = args.locked
        self.items = {}  # path -> dict(label, attributes, secret)
        self.calls = []
        self.serial = 0

    def save(self):
        data = {
            "locked": self.locked,
            "items": [dict(path=p, **i) for p, i in sorted(self.items.items())],
            "calls": self.calls,
        }
        with open(self.args.state + ".tmp", "w") as f:
            json.dump(data, f)
        os.replace(self.args.state + ".tmp", self.args.state)

    def next_path(self, parent):
        self.serial += 1
        return "%s/n%d" % (parent, self.serial)


class Props(dbus.service.Object):
    interface = ""

    def props(self):
        return {}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != self.interface:
            raise Failed("org.freedesktop.DBus.Error.InvalidArgs", "unknown interface " + interface)
        return self.props()

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ssv")
    def Set(self, interface, name, value):
        raise Failed("org.freedesktop.DBus.Error.PropertyReadOnly", "read only")


class Prompt(dbus.service.Object):
    def __init__(self, bus, path, on_accept):
        super().__init__(bus, path)
        self.on_accept = on_accept

    @dbus.service.method(PROMPT, in_signature="s")
    def Prompt(self, window_id):
        GLib.idle_add(self.finish)

    @dbus.service.method(PROMPT)
    def Dismiss(self):
        GLib.idle_add(self.finish, True)

    def finish(self, dismissed=None):
        if dismissed is None:
            dismissed = STATE.args.dismiss
        result = dbus.Array([], signature="o") if dismissed else self.on_accept()
        STATE.calls.append({"call": "Prompt", "dismissed": bool(dismissed)})
        STATE.save()
        self.Completed(dismissed, dbus.Array(result, signature="o", variant_level=1) if not dismissed
                       else dbus.Array([], signature="o", variant_level=1))
        self.remove_from_connection()
        return False

    @dbus.service.signal(PROMPT, signature="bv")
    def Completed(self, dismissed, result):
        pass


class Item(Props):
    interface = ITEM

    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path

    def props(self):
        i = STATE.items[self.path]
        return {
            "Locked": dbus.Boolean(STATE.locked),
            "Attributes": dbus.Dictionary(i["attributes"], signature="ss"),
            "Label": i["label"],
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    @dbus.service.method(ITEM, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        if STATE.locked:
            raise Failed("org.freedesktop.Secret.Error.IsLocked", "locked")
        return encode(session, STATE.items[self.path]["secret"])

    @dbus.service.method(ITEM, in_signature="(oayays)", byte_arrays=True)
    def SetSecret(self, secret):
        STATE.calls.append({"call": "SetSecret"})
        STATE.items[self.path]["secret"] = bytes(secret[2]).decode()
        STATE.save()

    @dbus.service.method(ITEM, out_signature="o")
    def Delete(self):
        STATE.calls.append({"call": "Delete"})
        del STATE.items[self.path]
        STATE.save()
        self.remove_from_connection()
        return dbus.ObjectPath("/")


def encode(session, secret):
    return dbus.Struct((dbus.ObjectPath(session), dbus.ByteArray(b""), dbus.ByteArray(secret.encode()),
                        "text/plain"), signature="oayays")


def matches(item, attributes):
    return all(item["attributes"].get(k) == v for k, v in attributes.items())


class Collection(Props):
    interface = COLLECTION

    def props(self):
        return {
            "Items": dbus.Array([dbus.ObjectPath(p) for p in STATE.items], signature="o"),
            "Label": "Login",
            "Locked": dbus.Boolean(STATE.locked),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo", byte_arrays=True)
    def CreateItem(self, properties, secret, replace):
        attributes = {str(k): str(v) for k, v in properties.get(ITEM + ".Attributes", {}).items()}
        STATE.calls.append({"call": "CreateItem", "replace": bool(replace), "attributes": attributes})
        STATE.save()
        if STATE.args.fail_store:
            raise Failed("org.freedesktop.DBus.Error.Failed", "the keyring refused to store")
        if STATE.locked:
            raise Failed("org.freedesktop.Secret.Error.IsLocked", "collection is locked")
        existing = [p for p, i in STATE.items.items() if matches(i, attributes)] if replace else []
        path = existing[0] if existing else add_item(str(properties.get(ITEM + ".Label", "")), attributes)
        STATE.items[path]["secret"] = bytes(secret[2]).decode()
        STATE.save()
        return dbus.ObjectPath(path), dbus.ObjectPath("/")

    @dbus.service.method(COLLECTION, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        return dbus.Array([p for p, i in STATE.items.items() if matches(i, attributes)], signature="o")


class Service(Props):
    interface = SERVICE

    def props(self):
        return {"Collections": dbus.Array([dbus.ObjectPath(COLLECTION_PATH)], signature="o")}

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, argument):
        if algorithm != "plain":
            raise Failed("org.freedesktop.DBus.Error.NotSupported", "only plain")
        path = STATE.next_path(BASE + "/session")
        Session(BUS, path)
        return dbus.String("", variant_level=1), dbus.ObjectPath(path)

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        found = [p for p, i in STATE.items.items() if matches(i, attributes)]
        STATE.calls.append({"call": "SearchItems"})
        STATE.save()
        if STATE.locked:
            return dbus.Array([], signature="o"), dbus.Array(found, signature="o")
        return dbus.Array(found, signature="o"), dbus.Array([], signature="o")

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        STATE.calls.append({"call": "Unlock"})
        STATE.save()
        if not STATE.locked:
            return dbus.Array(objects, signature="o"), dbus.ObjectPath("/")

        def accept():
            STATE.locked = False
            return list(objects)

        path = STATE.next_path(BASE + "/prompt")
        Prompt(BUS, path, accept)
        return dbus.Array([], signature="o"), dbus.ObjectPath(path)

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Lock(self, objects):
        STATE.locked = True
        STATE.save()
        return dbus.Array(objects, signature="o"), dbus.ObjectPath("/")

    @dbus.service.method(SERVICE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session):
        out = dbus.Dictionary({}, signature="o(oayays)")
        if not STATE.locked:
            for p in items:
                if p in STATE.items:
                    out[p] = encode(session, STATE.items[p]["secret"])
        return out

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        return dbus.ObjectPath(COLLECTION_PATH if name == "default" else "/")


class Session(dbus.service.Object):
    @dbus.service.method("org.freedesktop.Secret.Session")
    def Close(self):
        self.remove_from_connection()


def add_item(label, attributes):
    path = STATE.next_path(COLLECTION_PATH)
    STATE.items[path] = {"label": label, "attributes": attributes, "secret": ""}
    Item(BUS, path)
    return path


def main():
    global STATE, BUS
    p = argparse.ArgumentParser()
    p.add_argument("--address", required=True)
    p.add_argument("--state", required=True)
    p.add_argument("--item")
    p.add_argument("--locked", action="store_true")
    p.add_argument("--dismiss", action="store_true")
    p.add_argument("--fail-store", action="store_true")
    args = p.parse_args()
    STATE = State(args)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    BUS = dbus.bus.BusConnection(args.address)
    Service(BUS, BASE)
    Collection(BUS, COLLECTION_PATH)
    if args.item is not None:
        path = add_item("Kivo master key", {"xdg:schema": "chat.kivo.desktop.MasterKey", "app": "chat.kivo.desktop"})
        STATE.items[path]["secret"] = args.item
    STATE.save()
    name = dbus.service.BusName("org.freedesktop.secrets", BUS, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
