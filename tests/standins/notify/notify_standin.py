#!/usr/bin/python3
"""Stand-in of the desktop's notification service on a private D-Bus session
bus, for tests of balloons shown as desktop notifications.

It starts its own dbus-daemon on a Unix socket in --folder, owns
org.freedesktop.Notifications there and prints {"address": "unix:path=..."}
on one line; a test points DBUS_SESSION_BUS_ADDRESS at it. It answers
GetCapabilities, GetServerInformation, Notify (each call appended to --log as
"Notify APP|SUMMARY|BODY") and CloseNotification. It stops on SIGTERM or
after --lifetime seconds, and takes its dbus-daemon with it.

Usage: notify_standin.py --folder DIR --log FILE [--lifetime 120]
"""
import argparse
import json
import os
import signal
import subprocess

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NOTIFY = "org.freedesktop.Notifications"

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

args = None
daemon = None


def log(line):
    with open(args.log, "a") as f:
        f.write(line + "\n")


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        dbus.service.Object.__init__(self, bus, "/org/freedesktop/Notifications")
        self.next_id = 1

    @dbus.service.method(NOTIFY, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NOTIFY, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("q9-notify-standin", "q9", "1.0", "1.2")

    @dbus.service.method(NOTIFY, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        log("Notify %s|%s|%s" % (app, summary, body))
        nid = self.next_id
        self.next_id += 1
        return nid

    @dbus.service.method(NOTIFY, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        log("CloseNotification %d" % nid)


def stop(*_):
    if daemon:
        daemon.terminate()
    os._exit(0)


def main():
    global args, daemon
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()
    socket_path = os.path.join(args.folder, "session_bus")
    config = os.path.join(args.folder, "session_bus.conf")
    with open(config, "w") as f:
        f.write(CONFIG % socket_path)
    daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"],
                              stdout=subprocess.PIPE, text=True)
    address = daemon.stdout.readline().strip()
    signal.signal(signal.SIGTERM, stop)
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    bus.request_name(NOTIFY)
    service = Notifications(bus)
    GLib.timeout_add(int(args.lifetime * 1000), stop)
    print(json.dumps({"address": address}), flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
