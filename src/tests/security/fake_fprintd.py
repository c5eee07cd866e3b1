#!/usr/bin/python3
"""A stand-in for the fingerprint service on a private bus, for tests.

usage: fake_fprintd.py <bus address> <mode> [bus pid]

Modes: match, no-match, disconnected (final results), no-device, no-finger, refuse-claim,
forge (another client and another device path announce a match first; the service's own
result is a no-match), die (the bus is killed while the result is awaited).
Prints "ready" once it owns its name, then one line per method call received.
"""
import os
import signal
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "net.reactivated.Fprint"
MANAGER = "/net/reactivated/Fprint/Manager"
DEVICE = "/net/reactivated/Fprint/Device/0"
OTHER_DEVICE = "/net/reactivated/Fprint/Device/1"
DEVICE_IFACE = "net.reactivated.Fprint.Device"

address, mode = sys.argv[1], sys.argv[2]
bus_pid = int(sys.argv[3]) if len(sys.argv) > 3 else 0


def say(line):
    print(line, flush=True)


class Error(dbus.DBusException):
    def __init__(self, name, text):
        super().__init__(text)
        self._dbus_error_name = name


class Manager(dbus.service.Object):
    @dbus.service.method("net.reactivated.Fprint.Manager", out_signature="o")
    def GetDefaultDevice(self):
        say("GetDefaultDevice")
        if mode == "no-device":
            raise Error("net.reactivated.Fprint.Error.NoSuchDevice", "No devices available")
        return dbus.ObjectPath(DEVICE)


class Device(dbus.service.Object):
    def __init__(self, conn, path):
        super().__init__(conn, path)
        self.path = path

    @dbus.service.method(DEVICE_IFACE, in_signature="s", out_signature="as")
    def ListEnrolledFingers(self, user):
        say("ListEnrolledFingers " + repr(str(user)))
        if mode == "no-finger":
            raise Error("net.reactivated.Fprint.Error.NoEnrolledPrints", "Failed to discover prints")
        return ["right-index-finger"]

    @dbus.service.method(DEVICE_IFACE, in_signature="s")
    def Claim(self, user):
        say("Claim " + repr(str(user)))
        if mode == "refuse-claim":
            raise Error("net.reactivated.Fprint.Error.AlreadyInUse", "Device was already claimed")

    @dbus.service.method(DEVICE_IFACE, in_signature="s")
    def VerifyStart(self, finger):
        say("VerifyStart " + str(finger))
        GLib.idle_add(self.answer)

    @dbus.service.method(DEVICE_IFACE)
    def VerifyStop(self):
        say("VerifyStop")

    @dbus.service.method(DEVICE_IFACE)
    def Release(self):
        say("Release")

    @dbus.service.signal(DEVICE_IFACE, signature="sb")
    def VerifyStatus(self, result, done):
        pass

    def answer(self):
        if mode == "die":
            os.kill(bus_pid, signal.SIGKILL)
            return False
        if mode == "forge":
            # Another client on the bus claims a match on the claimed device's path...
            forger = dbus.bus.BusConnection(address)
            msg = dbus.lowlevel.SignalMessage(DEVICE, DEVICE_IFACE, "VerifyStatus")
            msg.append("verify-match", True, signature="sb")
            forger.send_message(msg)
            forger.flush()
            # ...and the service itself reports a match for another device.
            other.VerifyStatus("verify-match", True)
            GLib.timeout_add(300, self.final, "verify-no-match")
            return False
        self.VerifyStatus("verify-retry-scan", False)
        self.final({"match": "verify-match", "no-match": "verify-no-match"}.get(mode, "verify-" + mode))
        return False

    def final(self, result):
        self.VerifyStatus(result, True)
        return False


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
conn = dbus.bus.BusConnection(address)
conn.request_name(NAME)
Manager(conn, MANAGER)
Device(conn, DEVICE)
other = Device(conn, OTHER_DEVICE)
say("ready")
loop = GLib.MainLoop()
conn.call_on_disconnection(lambda _c: loop.quit())
loop.run()
