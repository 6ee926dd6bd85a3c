"""A GTK application for the accessibility tests. Its window "QIR A11y Test" holds a button
"Press me", an entry labelled "Name:", a check button "Remember" and a slider. It prints, one
line each:
  ready PID                 the window is shown
  clicked LABEL             a button was pressed (by any means)
  text CONTENT              the entry's text changed
  scheduled                 answer to "add-later" on standard input: a button "Appeared" is
                            added one second after
  added                     the button "Appeared" is in the window
With --class NAME the program (and so its window class) is called NAME; with --dock it also
opens an untitled dock window; with --quiet the entry's changes are not printed (a long text
typed into it would fill the pipe that nobody reads meanwhile)."""
import os
import sys

import gi
from gi.repository import GLib

# The window class comes from the program's name when GTK starts, which importing it does.
ARGS = sys.argv[1:]
GLib.set_prgname(ARGS[ARGS.index("--class") + 1] if "--class" in ARGS else "qir-a11y-test")
gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def main():
    args = ARGS

    window = Gtk.Window(title="QIR A11y Test")
    window.set_default_size(320, 240)
    window.connect("destroy", Gtk.main_quit)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
    window.add(box)

    def clicked(button):
        say("clicked " + button.get_label())

    press = Gtk.Button(label="Press me")
    press.connect("clicked", clicked)
    box.pack_start(press, False, False, 0)

    row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=4)
    label = Gtk.Label(label="Name:")
    entry = Gtk.Entry()
    label.set_mnemonic_widget(entry)
    if "--quiet" not in args:
        entry.connect("changed", lambda e: say("text " + e.get_text()))
    row.pack_start(label, False, False, 0)
    row.pack_start(entry, True, True, 0)
    box.pack_start(row, False, False, 0)

    box.pack_start(Gtk.CheckButton(label="Remember"), False, False, 0)
    box.pack_start(Gtk.Scale.new_with_range(Gtk.Orientation.HORIZONTAL, 0, 10, 1), False, False, 0)

    def add_button():
        later = Gtk.Button(label="Appeared")
        later.connect("clicked", clicked)
        box.pack_start(later, False, False, 0)
        later.show()
        say("added")
        return False

    def on_input(source, _condition):
        line = source.readline()
        if not line:
            Gtk.main_quit()
            return False
        if line.strip() == "add-later":
            GLib.timeout_add(1000, add_button)
            say("scheduled")
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)

    if "--dock" in args:
        dock = Gtk.Window(title="")
        dock.set_type_hint(Gdk.WindowTypeHint.DOCK)
        dock.set_default_size(200, 30)
        dock.show_all()

    window.show_all()

    def ready():
        say(f"ready {os.getpid()}")
        return False

    GLib.idle_add(ready)
    Gtk.main()


if __name__ == "__main__":
    main()
