"""A GTK window for the operator's display tests. It fills a known rectangle with a known
colour and prints, one line each, what reaches it:
  ready X Y W H             mapped and focused, at root position X, Y with size W x H
  press BUTTON N X Y        a button press; N is 1, or 2 for the press that completes a double-click
  release BUTTON X Y        a button release at root position X, Y
  key NAME CODEPOINT        a key press (modifier keys are not shown)
  scroll DIRECTION          one wheel step, up or down
  close requested           the window manager asked the window to close; it stays open,
                            as an application with unsaved work would when its user says so
  elapsed                   answer to "wait-double-click" on standard input, once the
                            double-click time has passed since the request
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

MODIFIERS = {"Shift_L", "Shift_R", "Control_L", "Control_R", "Alt_L", "Alt_R", "ISO_Level3_Shift", "Meta_L", "Super_L"}


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def on_press(_widget, event):
    if event.type == Gdk.EventType.BUTTON_PRESS:
        n = 1
    elif event.type == Gdk.EventType._2BUTTON_PRESS:
        n = 2
    else:
        return True
    say(f"press {event.button} {n} {int(event.x_root)} {int(event.y_root)}")
    return True


def on_release(_widget, event):
    say(f"release {event.button} {int(event.x_root)} {int(event.y_root)}")
    return True


def on_key(_widget, event):
    name = Gdk.keyval_name(event.keyval)
    if name not in MODIFIERS:
        say(f"key {name} {Gdk.keyval_to_unicode(event.keyval)}")
    return True


def on_scroll(_widget, event):
    if event.direction in (Gdk.ScrollDirection.UP, Gdk.ScrollDirection.DOWN):
        say("scroll " + ("up" if event.direction == Gdk.ScrollDirection.UP else "down"))
    return True


announced = False


def on_delete(_widget, _event):
    say("close requested")
    return True


def on_focus(widget, _event):
    global announced
    if not announced:
        announced = True
        x, y = widget.get_window().get_origin()[1:]
        say(f"ready {x} {y} {widget.get_allocated_width()} {widget.get_allocated_height()}")
    return False


def on_stdin(_fd, _condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    if line.strip() == "wait-double-click":
        interval = Gtk.Settings.get_default().get_property("gtk-double-click-time")
        GLib.timeout_add(interval + 100, lambda: say("elapsed") or False)
    return True


css = Gtk.CssProvider()
css.load_from_data(b"window { background-color: #3366cc; }")
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)

window = Gtk.Window(title="qir-event-window")
window.set_default_size(int(sys.argv[1]) if len(sys.argv) > 1 else 600, int(sys.argv[2]) if len(sys.argv) > 2 else 500)
window.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK | Gdk.EventMask.KEY_PRESS_MASK
                  | Gdk.EventMask.SCROLL_MASK)
window.connect("button-press-event", on_press)
window.connect("button-release-event", on_release)
window.connect("key-press-event", on_key)
window.connect("scroll-event", on_scroll)
window.connect("focus-in-event", on_focus)
window.connect("delete-event", on_delete)
window.connect("destroy", Gtk.main_quit)
GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_stdin)
window.show_all()
window.present()
Gtk.main()
