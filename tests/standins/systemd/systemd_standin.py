#!/usr/bin/python3
"""Stand-in of systemd's service manager and of systemd-resolved on a private
D-Bus bus, for tests of the service-manager layer.

It starts its own dbus-daemon on a Unix socket in --folder, owns the names
org.freedesktop.systemd1 and org.freedesktop.resolve1 there, and prints
{"address": "unix:path=..."} on one line; a test points
DBUS_SYSTEM_BUS_ADDRESS at it.

Units come from --units, a JSON object {"NAME.service": "active" | "inactive"
| "activating" | "deactivating" | "failed", ...}, and from unit files in
--unit-folder once Reload is called. What it answers:

  org.freedesktop.systemd1.Manager: LoadUnit(s) -> o (LoadState "not-found"
  for an unknown unit), GetUnit(s) -> o, StartUnit(ss) -> o (the unit becomes
  active), StopUnit(ss) -> o (inactive), Reload()
  org.freedesktop.systemd1.Unit: LoadState, ActiveState
  org.freedesktop.systemd1.Service: MainPID, ExecMainStatus, TimeoutStartUSec, TimeoutStopUSec
  org.freedesktop.resolve1.Manager: FlushCaches(), GetLink(i) -> o,
  SetLinkDNS(ia(iay)), SetLinkDomains(ia(sb))
  org.freedesktop.resolve1.Link: DNS a(iay), Domains a(sb)
  org.freedesktop.login1.Manager: Reboot(b) (recorded; nothing restarts),
  Inhibit(ssss) -> h (a pipe's end; the
  inhibitor is released when every copy is closed), the signals
  PrepareForShutdown(b) and PrepareForSleep(b), which the test asks for with
  net.q9.test.Login.AnnounceShutdown(b) and AnnounceSleep(b)

With --network, a JSON object {"devices": [{"state": 100, "ip4": 2, "ip6": 0,
"broken": false}, ...], "fail": false}, it also owns
org.freedesktop.NetworkManager: GetDevices() -> ao (a D-Bus error when "fail")
and, on each device, org.freedesktop.NetworkManager.Device's State,
Ip4Connectivity and Ip6Connectivity (no connectivity properties on a "broken"
device) and Dhcp4Config: with "dhcp4": {"wpad": "http://...", ...} on a device,
an org.freedesktop.NetworkManager.DHCP4Config object whose Options are those
texts, else "/". Without it that name has no owner.

Resolved's links come from --links, a JSON object {"INDEX": {"dns": ["10.0.0.53", ...],
"domains": [["corp.example", false], ...]}, ...} (a domain with true is routing-only).

Each call is appended to --log, one line: "LoadUnit NAME", "StartUnit NAME",
"StopUnit NAME", "Reload", "FlushCaches", "SetLinkDNS INDEX A,B",
"SetLinkDomains INDEX NAME:0,NAME:1", "Reboot INTERACTIVE" (0 or 1), "Inhibit WHAT MODE WHO: WHY",
"Released WHAT WHO", "PrepareForShutdown 1", "PrepareForSleep 0", "GetDevices". It stops on SIGTERM or after
--lifetime seconds, and takes its dbus-daemon with it.

Usage: systemd_standin.py --folder DIR --log FILE [--units JSON] [--links JSON] [--network JSON] [--unit-folder DIR] [--lifetime 120]
"""
import argparse
import ipaddress
import json
import os
import signal
import subprocess
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

MANAGER = "org.freedesktop.systemd1.Manager"
UNIT = "org.freedesktop.systemd1.Unit"
SERVICE = "org.freedesktop.systemd1.Service"
RESOLVE = "org.freedesktop.resolve1.Manager"
LINK = "org.freedesktop.resolve1.Link"
LOGIN = "org.freedesktop.login1.Manager"
NETWORK = "org.freedesktop.NetworkManager"
DEVICE = "org.freedesktop.NetworkManager.Device"
DHCP4 = "org.freedesktop.NetworkManager.DHCP4Config"

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

args = None
daemon = None
units = {}
links = {}


def log(line):
    with open(args.log, "a") as f:
        f.write(line + "\n")


def escape(name):
    return "".join(c if c.isalnum() else "_%02x" % ord(c) for c in name)


class Properties(dbus.service.Object):
    """An object whose properties come from props(interface)."""

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        values = self.props(interface)
        if name not in values:
            raise dbus.exceptions.DBusException(name, name="org.freedesktop.DBus.Error.UnknownProperty")
        return values[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props(interface)


class Unit(Properties):
    def __init__(self, bus, name, state, loaded):
        self.name = name
        self.state = state
        self.loaded = loaded
        self.path = "/org/freedesktop/systemd1/unit/" + escape(name)
        dbus.service.Object.__init__(self, bus, self.path)

    def props(self, interface):
        if interface == UNIT:
            return {"LoadState": dbus.String("loaded" if self.loaded else "not-found"),
                    "ActiveState": dbus.String(self.state)}
        if interface == SERVICE:
            return {"MainPID": dbus.UInt32(4242 if self.state == "active" else 0),
                    "ExecMainStatus": dbus.Int32(3 if self.state == "failed" else 0),
                    "TimeoutStartUSec": dbus.UInt64(30000000),
                    "TimeoutStopUSec": dbus.UInt64(20000000)}
        return {}


class Manager(dbus.service.Object):
    def __init__(self, bus):
        self.bus = bus
        dbus.service.Object.__init__(self, bus, "/org/freedesktop/systemd1")

    def unit(self, name, create):
        if name not in units and create:
            units[name] = Unit(self.bus, name, "inactive", False)
        return units.get(name)

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o")
    def LoadUnit(self, name):
        log("LoadUnit " + name)
        return self.unit(name, True).path

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o")
    def GetUnit(self, name):
        log("GetUnit " + name)
        u = self.unit(name, False)
        if not u or not u.loaded:
            raise dbus.exceptions.DBusException("Unit %s not loaded." % name, name="org.freedesktop.systemd1.NoSuchUnit")
        return u.path

    def loaded(self, name):
        u = self.unit(name, False)
        if not u or not u.loaded:
            raise dbus.exceptions.DBusException("Unit %s not found." % name, name="org.freedesktop.systemd1.NoSuchUnit")
        return u

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StartUnit(self, name, mode):
        log("StartUnit " + name)
        self.loaded(name).state = "active"
        return "/org/freedesktop/systemd1/job/1"

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StopUnit(self, name, mode):
        log("StopUnit " + name)
        self.loaded(name).state = "inactive"
        return "/org/freedesktop/systemd1/job/2"

    @dbus.service.method(MANAGER, in_signature="", out_signature="")
    def Reload(self):
        log("Reload")
        if args.unit_folder and os.path.isdir(args.unit_folder):
            for name in os.listdir(args.unit_folder):
                self.unit(name, True).loaded = True


class Link(Properties):
    def __init__(self, bus, index, dns, domains):
        self.index = index
        self.dns = dns
        self.domains = domains
        self.path = "/org/freedesktop/resolve1/link/_3%d" % index
        dbus.service.Object.__init__(self, bus, self.path)

    def props(self, interface):
        if interface != LINK:
            return {}
        servers = []
        for text in self.dns:
            a = ipaddress.ip_address(text)
            servers.append(dbus.Struct((dbus.Int32(2 if a.version == 4 else 10),
                                        dbus.Array([dbus.Byte(b) for b in a.packed], signature="y")),
                                       signature="iay"))
        return {"DNS": dbus.Array(servers, signature="(iay)"),
                "Domains": dbus.Array([dbus.Struct((dbus.String(n), dbus.Boolean(r)), signature="sb")
                                       for n, r in self.domains], signature="(sb)")}


class Resolve(dbus.service.Object):
    def __init__(self, bus):
        dbus.service.Object.__init__(self, bus, "/org/freedesktop/resolve1")

    def link(self, index):
        if index not in links:
            raise dbus.exceptions.DBusException("Link %d not known" % index, name="org.freedesktop.resolve1.NoSuchLink")
        return links[index]

    @dbus.service.method(RESOLVE, in_signature="i", out_signature="o")
    def GetLink(self, index):
        return self.link(int(index)).path

    @dbus.service.method(RESOLVE, in_signature="ia(iay)", out_signature="")
    def SetLinkDNS(self, index, servers):
        link = self.link(int(index))
        link.dns = [str(ipaddress.ip_address(bytes(bytearray(a)))) for f, a in servers]
        log("SetLinkDNS %d %s" % (index, ",".join(link.dns)))

    @dbus.service.method(RESOLVE, in_signature="ia(sb)", out_signature="")
    def SetLinkDomains(self, index, domains):
        link = self.link(int(index))
        link.domains = [(str(n), bool(r)) for n, r in domains]
        log("SetLinkDomains %d %s" % (index, ",".join("%s:%d" % (n, r) for n, r in link.domains)))

    @dbus.service.method(RESOLVE, in_signature="", out_signature="")
    def FlushCaches(self):
        log("FlushCaches")


LOGIN_TEST = "net.q9.test.Login"


class Login(dbus.service.Object):
    """logind's inhibitors and its two announcements; the test makes it announce."""

    def __init__(self, bus):
        dbus.service.Object.__init__(self, bus, "/org/freedesktop/login1")
        self.held = []

    @dbus.service.method(LOGIN, in_signature="b", out_signature="")
    def Reboot(self, interactive):
        log("Reboot %d" % bool(interactive))

    @dbus.service.method(LOGIN, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        log("Inhibit %s %s %s: %s" % (what, mode, who, why))
        read_end, write_end = os.pipe()
        self.held.append(read_end)

        def released(fd, condition):
            log("Released %s %s" % (what, who))
            os.close(fd)
            return False

        GLib.io_add_watch(read_end, GLib.IO_HUP | GLib.IO_ERR, released)
        handle = dbus.types.UnixFd(write_end)
        os.close(write_end)
        return handle

    @dbus.service.signal(LOGIN, signature="b")
    def PrepareForShutdown(self, starting):
        pass

    @dbus.service.signal(LOGIN, signature="b")
    def PrepareForSleep(self, starting):
        pass

    @dbus.service.method(LOGIN_TEST, in_signature="b", out_signature="")
    def AnnounceShutdown(self, starting):
        log("PrepareForShutdown %d" % starting)
        self.PrepareForShutdown(starting)

    @dbus.service.method(LOGIN_TEST, in_signature="b", out_signature="")
    def AnnounceSleep(self, starting):
        log("PrepareForSleep %d" % starting)
        self.PrepareForSleep(starting)


class Lease(Properties):
    def __init__(self, bus, index, options):
        self.path = "/org/freedesktop/NetworkManager/DHCP4Config/%d" % index
        self.options = options
        dbus.service.Object.__init__(self, bus, self.path)

    def props(self, interface):
        if interface != DHCP4:
            return {}
        return {"Options": dbus.Dictionary({k: dbus.String(v, variant_level=1) for k, v in self.options.items()},
                                           signature="sv")}


class Device(Properties):
    def __init__(self, bus, index, spec):
        self.path = "/org/freedesktop/NetworkManager/Devices/%d" % index
        self.spec = spec
        self.lease = Lease(bus, index, spec["dhcp4"]) if "dhcp4" in spec else None
        dbus.service.Object.__init__(self, bus, self.path)

    def props(self, interface):
        if interface != DEVICE:
            return {}
        values = {"State": dbus.UInt32(self.spec.get("state", 100)),
                  "Dhcp4Config": dbus.ObjectPath(self.lease.path if self.lease else "/")}
        if not self.spec.get("broken"):
            values["Ip4Connectivity"] = dbus.UInt32(self.spec.get("ip4", 0))
            values["Ip6Connectivity"] = dbus.UInt32(self.spec.get("ip6", 0))
        return values


class Network(dbus.service.Object):
    def __init__(self, bus, spec):
        self.devices = [Device(bus, i + 1, d) for i, d in enumerate(spec.get("devices", []))]
        self.fail = spec.get("fail", False)
        dbus.service.Object.__init__(self, bus, "/org/freedesktop/NetworkManager")

    @dbus.service.method(NETWORK, in_signature="", out_signature="ao")
    def GetDevices(self):
        log("GetDevices")
        if self.fail:
            raise dbus.exceptions.DBusException("No devices to give", name="org.freedesktop.NetworkManager.Failed")
        return dbus.Array([dbus.ObjectPath(d.path) for d in self.devices], signature="o")


def stop(*_):
    if daemon:
        daemon.terminate()
    os._exit(0)


def main():
    global args, daemon
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--units", default="{}")
    parser.add_argument("--unit-folder")
    parser.add_argument("--links", default="{}")
    parser.add_argument("--network")
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()
    socket_path = os.path.join(args.folder, "system_bus")
    config = os.path.join(args.folder, "bus.conf")
    with open(config, "w") as f:
        f.write(CONFIG % socket_path)
    daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"],
                              stdout=subprocess.PIPE, text=True)
    address = daemon.stdout.readline().strip()
    signal.signal(signal.SIGTERM, stop)
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    bus.request_name("org.freedesktop.systemd1")
    bus.request_name("org.freedesktop.resolve1")
    bus.request_name("org.freedesktop.login1")
    for name, state in json.loads(args.units).items():
        units[name] = Unit(bus, name, state, True)
    for index, link in json.loads(args.links).items():
        links[int(index)] = Link(bus, int(index), link.get("dns", []), [tuple(d) for d in link.get("domains", [])])
    manager = Manager(bus)
    resolve = Resolve(bus)
    login = Login(bus)
    if args.network:
        network = Network(bus, json.loads(args.network))
        bus.request_name(NETWORK)
    GLib.timeout_add(int(args.lifetime * 1000), stop)
    print(json.dumps({"address": address}), flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
