# A stand-in for the desktop portal's Screenshot interface on a private bus:
#   fake_screenshot_portal.py <mode> <file> <ready file>
# mode "uri" answers 0 with the file's URI, "nofile" the same for a file that is not
# there, "cancel" answers 1, "error" fails the call, "hang" never answers and writes
# "closed" into <file> when the request is closed.
import pathlib
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

mode, file, ready = sys.argv[1], sys.argv[2], sys.argv[3]
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, code, results):
        pass

    @dbus.service.method("org.freedesktop.portal.Request", in_signature="", out_signature="")
    def Close(self):
        with open(file, "w") as f:
            f.write("closed")
        self.remove_from_connection()


class Portal(dbus.service.Object):
    @dbus.service.method("org.freedesktop.portal.Screenshot", in_signature="sa{sv}", out_signature="o",
                         sender_keyword="sender")
    def Screenshot(self, parent, options, sender):
        if mode == "error":
            raise dbus.exceptions.DBusException("the desktop refused", name="org.freedesktop.portal.Error.Failed")
        if not options.get("interactive"):
            raise dbus.exceptions.DBusException("not interactive", name="org.freedesktop.portal.Error.Failed")
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"),
                                                                 options["handle_token"])
        request = Request(bus, path)

        def answer():
            if mode in ("uri", "nofile"):
                request.Response(dbus.UInt32(0), dbus.Dictionary({"uri": pathlib.Path(file).as_uri()}, signature="sv"))
            elif mode == "cancel":
                request.Response(dbus.UInt32(1), dbus.Dictionary({}, signature="sv"))
            return False

        if mode != "hang":
            GLib.timeout_add(50, answer)
        return dbus.ObjectPath(path)


name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
Portal(bus, "/org/freedesktop/portal/desktop")
with open(ready, "w") as f:
    f.write("ok")
GLib.MainLoop().run()
