#!/usr/bin/env python3
"""What the window shows, as assistive technology reads it, and closing it as a window manager does.

  window_probe.py dump           every object the program "ovantra" shows through AT-SPI, one per
                                 line: role, name, x, y, width, height (screen pixels), text; tab
                                 separated. Nothing when the program is not (yet) on the bus.
  window_probe.py close WINDOW   asks the X window WINDOW (an id such as 0x1a00003) to close, with
                                 the WM_DELETE_WINDOW message a window manager sends for its close
                                 button.

The tests run it inside a D-Bus session of their own (dbus-run-session), where the accessibility
bus starts on demand. Needs python3-gi and gir1.2-atspi-2.0 (dump) and libX11 (close).
"""

import ctypes
import sys


def dump():
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    def text_of(node):
        try:
            text = node.get_text_iface()
            if text is None:
                return ""
            return text.get_text(0, min(text.get_character_count(), 200))
        except Exception:
            return ""

    def clean(value):
        return " ".join(str(value or "").split())

    def walk(node):
        try:
            role = node.get_role_name()
            name = node.get_name()
            box = node.get_extents(Atspi.CoordType.SCREEN)
        except Exception:
            # An object that went away while it was read (a feed row replaced, say).
            return
        print("\t".join([clean(role), clean(name), str(box.x), str(box.y), str(box.width), str(box.height),
                         clean(text_of(node))]))
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                walk(child)

    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == "ovantra":
            walk(app)


# The parts of Xlib's XClientMessageEvent that a WM_DELETE_WINDOW message uses, padded to an
# XEvent's size.
class ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


def close(window):
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the display")
    event = XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    if not x11.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
        sys.exit("the message was not sent")
    x11.XFlush(display)
    x11.XCloseDisplay(display)


if __name__ == "__main__":
    if len(sys.argv) == 2 and sys.argv[1] == "dump":
        dump()
    elif len(sys.argv) == 3 and sys.argv[1] == "close":
        close(int(sys.argv[2], 0))
    else:
        sys.exit(__doc__)
