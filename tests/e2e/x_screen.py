#!/usr/bin/python3
"""Screen helpers for the end-to-end run, on the system Python (it needs GDK's bindings).

  x_screen.py serve               answers one request a line on stdin with "ok" or "error: ..." on stdout:
    capture X Y W H OUT           the root window's pixels there, as raw RGB bytes
    decode IN OUT                 a PNG file as raw RGBA bytes (width and height first, 4 bytes each)
    composited                    "ok" while a compositor runs
  x_screen.py backdrop X Y W H    a window with a fixed pattern there, kept below the others until
                                  stdin closes; prints "shown" once it is on screen
  x_screen.py burst X Y W H SECONDS OUT
                                  reads the root window's pixels there as fast as it can for that
                                  long and keeps every read that differs from the one before (every
                                  BURST_ROW_STEP-th row of it) in OUT; prints "started" when the
                                  first read is kept
"""
import struct
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkPixbuf, GLib, Gtk  # noqa: E402


def pattern_rgb(x, y):
    """The backdrop's colour at a pixel: stripes of strong colours with a gradient, so that
    any lost transparency or stale pixel shows."""
    band = (x // 12 + y // 12) % 3
    shade = (x * 3 + y * 2) % 256
    if band == 0:
        return (230, 40, shade)
    if band == 1:
        return (shade, 200, 30)
    return (20, shade, 220)


def capture(x, y, w, h, out):
    pb = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, w, h)
    if pb is None:
        raise RuntimeError("the root window could not be read at %d,%d %dx%d" % (x, y, w, h))
    data, stride, n = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()
    rgb = bytearray()
    for row in range(h):
        line = data[row * stride:row * stride + w * n]
        if n == 3:
            rgb += line
        else:
            for col in range(w):
                rgb += line[col * n:col * n + 3]
    with open(out, "wb") as f:
        f.write(bytes(rgb))


def decode(path, out):
    pb = GdkPixbuf.Pixbuf.new_from_file(path)
    if not pb.get_has_alpha():
        pb = pb.add_alpha(False, 0, 0, 0)
    w, h, stride = pb.get_width(), pb.get_height(), pb.get_rowstride()
    data = pb.get_pixels()
    with open(out, "wb") as f:
        f.write(struct.pack("<II", w, h))
        for row in range(h):
            f.write(data[row * stride:row * stride + w * 4])


def backdrop(x, y, w, h):
    win = Gtk.Window(type=Gtk.WindowType.TOPLEVEL)
    win.set_title("e2e backdrop")
    win.set_decorated(False)
    win.set_keep_below(True)
    win.set_accept_focus(False)
    win.set_focus_on_map(False)
    win.set_skip_taskbar_hint(True)
    win.set_default_size(w, h)
    win.move(x, y)
    raw = bytearray()
    for row in range(h):
        for col in range(w):
            raw += bytes(pattern_rgb(x + col, y + row))
    pixbuf = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(raw)), GdkPixbuf.Colorspace.RGB, False, 8, w, h, w * 3)
    image = Gtk.Image.new_from_pixbuf(pixbuf)
    win.add(image)

    def on_map(*_):
        # A little later, so the server has the pixels.
        GLib.timeout_add(300, lambda: (print("shown", flush=True), False)[1])
        return False

    win.connect("map-event", on_map)
    win.show_all()
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, lambda *_: (Gtk.main_quit(), False)[1])
    Gtk.main()


BURST_ROW_STEP = 4


def burst(x, y, w, h, seconds, out):
    """Frames of (monotonic time as a double, width, rows, channels, then the rows' bytes); a
    read takes about a millisecond, far less than a frame lasts on screen."""
    root = Gdk.get_default_root_window()
    end = time.monotonic() + seconds
    last = None
    with open(out, "wb") as f:
        while time.monotonic() < end:
            at = time.monotonic()
            pb = Gdk.pixbuf_get_from_window(root, x, y, w, h)
            if pb is None:
                continue
            data, stride, n = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()
            rows = range(0, h, BURST_ROW_STEP)
            kept = b"".join(data[r * stride:r * stride + w * n] for r in rows)
            if kept == last:
                continue
            f.write(struct.pack("<dIII", at, w, len(rows), n))
            f.write(kept)
            f.flush()
            if last is None:
                print("started", flush=True)
            last = kept


def serve():
    for line in sys.stdin:
        words = line.split()
        try:
            if words[0] == "capture":
                capture(*map(int, words[1:5]), words[5])
            elif words[0] == "decode":
                decode(words[1], words[2])
            elif words[0] == "composited":
                while GLib.MainContext.default().iteration(False):
                    pass
                if not Gdk.Screen.get_default().is_composited():
                    raise RuntimeError("no compositor")
            else:
                raise ValueError("unknown request " + words[0])
            print("ok", flush=True)
        except Exception as e:  # noqa: BLE001  (the caller reads the text)
            print("error: %s" % e, flush=True)


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "serve":
        serve()
    elif cmd == "backdrop":
        backdrop(*map(int, args[:4]))
    elif cmd == "burst":
        burst(*map(int, args[:4]), float(args[4]), args[5])
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main()
