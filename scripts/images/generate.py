#!/usr/bin/python3
"""Draws the control panel's images (DrvProp3/images) with cairo.

Every PNG resource, the signal-flow bitmap and the two icons are drawn here at the sizes, grids,
colour types and cell meanings the panel's code expects; re-run after a change and commit the
output with the script:

    /usr/bin/python3 scripts/images/generate.py [output-folder]

Needs Debian's python3-cairo and the fonts-liberation2 / fonts-dejavu-core fonts (see
scripts/install-deps.sh). RGB images are written as colour type 2 (no alpha), RGBA ones as
colour type 6. The output is deterministic: the same script draws the same bytes.
"""

import math
import os
import struct
import sys

import cairo

import mixer_layout as L

FONT = "Liberation Sans"

# The panel's palette: a dark anodised-aluminium face with engraved white labels.
FACE_TOP = (0.23, 0.24, 0.26)
FACE_BOTTOM = (0.15, 0.16, 0.17)
STRIP = (0.19, 0.20, 0.22)
LABEL = (0.90, 0.91, 0.92)
LABEL_DIM = (0.62, 0.64, 0.67)
ACCENT = (0.93, 0.55, 0.18)
LCD_BACK = (0.05, 0.09, 0.07)
LCD_ON = (0.40, 0.95, 0.55)
LCD_OFF = (0.10, 0.20, 0.14)


# ---- helpers ---------------------------------------------------------------------------------


def surface(width, height, alpha):
    fmt = cairo.FORMAT_ARGB32 if alpha else cairo.FORMAT_RGB24
    s = cairo.ImageSurface(fmt, width, height)
    return s, cairo.Context(s)


def rounded_rect(cr, x, y, w, h, r):
    cr.new_sub_path()
    cr.arc(x + w - r, y + r, r, -math.pi / 2, 0)
    cr.arc(x + w - r, y + h - r, r, 0, math.pi / 2)
    cr.arc(x + r, y + h - r, r, math.pi / 2, math.pi)
    cr.arc(x + r, y + r, r, math.pi, 3 * math.pi / 2)
    cr.close_path()


def text(cr, s, x, y, size, colour=LABEL, align="centre", bold=True):
    """Draws s with its baseline at y; x is the centre, left or right edge as align says."""
    cr.select_font_face(FONT, cairo.FONT_SLANT_NORMAL,
                        cairo.FONT_WEIGHT_BOLD if bold else cairo.FONT_WEIGHT_NORMAL)
    cr.set_font_size(size)
    ext = cr.text_extents(s)
    if align == "centre":
        x -= ext.x_advance / 2
    elif align == "right":
        x -= ext.x_advance
    cr.set_source_rgb(*colour)
    cr.move_to(round(x), round(y))
    cr.show_text(s)


def vertical_gradient(cr, x, y, w, h, top, bottom):
    g = cairo.LinearGradient(0, y, 0, y + h)
    g.add_color_stop_rgb(0, *top)
    g.add_color_stop_rgb(1, *bottom)
    cr.set_source(g)
    cr.rectangle(x, y, w, h)
    cr.fill()


def recess(cr, x, y, w, h, r=2):
    """A dark well cut into the face, for displays and meters."""
    rounded_rect(cr, x - 2, y - 2, w + 4, h + 4, r)
    cr.set_source_rgb(0.06, 0.06, 0.07)
    cr.fill()
    cr.set_line_width(1)
    cr.set_source_rgba(1, 1, 1, 0.12)
    cr.move_to(x - 1.5, y + h + 2.5)
    cr.line_to(x + w + 2.5, y + h + 2.5)
    cr.line_to(x + w + 2.5, y - 1.5)
    cr.stroke()


def save_png(s, path):
    s.flush()
    s.write_to_png(path)


# ---- status displays (RGB, one state per row) ----------------------------------------------


def lcd_cells(width, cell_h, labels, lit):
    """A column of LCD cells; lit[i] says whether cell i's text is lit."""
    s, cr = surface(width, cell_h * len(labels), False)
    for i, label in enumerate(labels):
        y = i * cell_h
        cr.set_source_rgb(*LCD_BACK)
        cr.rectangle(0, y, width, cell_h)
        cr.fill()
        text(cr, label, width / 2, y + cell_h - 2, 9, LCD_ON if lit[i] else LCD_OFF)
    return s


def disp_freq():
    # Frames 0-3 the rates, 4-7 the same dimmed: the blink picture while a change is pending.
    rates = ["44.1 kHz", "48 kHz", "96 kHz", "192 kHz"]
    return lcd_cells(67, 11, rates + rates, [True] * 4 + [False] * 4)


def disp_clock():
    # The panel shows cell 0 for the internal clock, 3 for a locked external clock, 2 for the state
    # the driver settings dialog also calls internal, and while the external clock is not locked
    # it alternates cells 1 and 3: so cell 1 is "EXTERNAL" unlit and the word blinks.
    return lcd_cells(77, 11, ["INTERNAL", "EXTERNAL", "INTERNAL", "EXTERNAL"], [True, False, True, True])


# ---- buttons (RGBA) --------------------------------------------------------------------------


def led_button_cell(cr, x, y, lit, pressed, disabled, lamp):
    """A square push button with an LED window; 24 x 21 cell."""
    dy = 1 if pressed else 0
    rounded_rect(cr, x + 1, y + 1 + dy, 22, 19 - dy, 3)
    cr.set_source_rgba(0, 0, 0, 0.55)
    cr.fill()
    rounded_rect(cr, x + 2, y + 1 + dy, 20, 17 - dy, 2.5)
    g = cairo.LinearGradient(0, y + 1, 0, y + 18)
    top, bottom = ((0.36, 0.37, 0.39), (0.22, 0.23, 0.25)) if not pressed else ((0.24, 0.25, 0.27), (0.30, 0.31, 0.33))
    g.add_color_stop_rgb(0, *top)
    g.add_color_stop_rgb(1, *bottom)
    cr.set_source(g)
    cr.fill()
    # The LED strip across the top of the cap.
    r, gr, b = lamp if lit else (0.25, 0.12, 0.08)
    if disabled:
        r, gr, b = (r * 0.45 + 0.1, gr * 0.45 + 0.1, b * 0.45 + 0.1)
    rounded_rect(cr, x + 6, y + 5 + dy, 12, 4, 1.5)
    cr.set_source_rgb(r, gr, b)
    cr.fill()
    if lit and not disabled:
        glow = cairo.RadialGradient(x + 12, y + 7 + dy, 1, x + 12, y + 7 + dy, 9)
        glow.add_color_stop_rgba(0, r, gr, b, 0.45)
        glow.add_color_stop_rgba(1, r, gr, b, 0)
        cr.set_source(glow)
        cr.rectangle(x, y, 24, 21)
        cr.fill()
    if disabled:
        rounded_rect(cr, x + 2, y + 1 + dy, 20, 17 - dy, 2.5)
        cr.set_source_rgba(0.15, 0.15, 0.16, 0.45)
        cr.fill()


def led_buttons(lamp):
    # Column 0 enabled, column 1 disabled; rows: dark, dark pressed, lit, lit pressed.
    s, cr = surface(48, 84, True)
    for col in range(2):
        for row in range(4):
            led_button_cell(cr, col * 24, row * 21, lit=row >= 2, pressed=row % 2 == 1, disabled=col == 1, lamp=lamp)
    return s


def btn_freq():
    # A small arrow button: frame 0 normal, 1 pressed.
    s, cr = surface(17, 28, True)
    for row in range(2):
        y = row * 14
        dy = row
        rounded_rect(cr, 1, y + 1 + dy, 15, 12 - dy, 2)
        cr.set_source_rgb(0.33, 0.34, 0.36) if row == 0 else cr.set_source_rgb(0.24, 0.25, 0.27)
        cr.fill_preserve()
        cr.set_source_rgba(0, 0, 0, 0.8)
        cr.set_line_width(1)
        cr.stroke()
        cr.move_to(5, y + 5 + dy)
        cr.line_to(12, y + 5 + dy)
        cr.line_to(8.5, y + 10 + dy)
        cr.close_path()
        cr.set_source_rgb(*LABEL)
        cr.fill()
    return s


# ---- knob filmstrip (RGBA, 65 frames along the row) ------------------------------------------


def knob():
    frames = 65
    s, cr = surface(32 * frames, 32, True)
    start, sweep = math.radians(135), math.radians(270)  # from 7:30 round to 4:30
    for f in range(frames):
        cx, cy = f * 32 + 16, 16
        # Shadow, body, cap.
        cr.arc(cx + 0.5, cy + 1, 14, 0, 2 * math.pi)
        cr.set_source_rgba(0, 0, 0, 0.5)
        cr.fill()
        body = cairo.LinearGradient(0, cy - 13, 0, cy + 13)
        body.add_color_stop_rgb(0, 0.42, 0.43, 0.45)
        body.add_color_stop_rgb(1, 0.12, 0.12, 0.13)
        cr.arc(cx, cy, 13, 0, 2 * math.pi)
        cr.set_source(body)
        cr.fill()
        cap = cairo.RadialGradient(cx - 3, cy - 4, 1, cx, cy, 10)
        cap.add_color_stop_rgb(0, 0.34, 0.35, 0.37)
        cap.add_color_stop_rgb(1, 0.17, 0.18, 0.19)
        cr.arc(cx, cy, 10, 0, 2 * math.pi)
        cr.set_source(cap)
        cr.fill()
        # Pointer line from the cap's centre region to its rim.
        a = start + sweep * f / (frames - 1)
        cr.set_line_width(2.2)
        cr.set_line_cap(cairo.LINE_CAP_ROUND)
        cr.set_source_rgb(*ACCENT)
        cr.move_to(cx + 3.5 * math.cos(a), cy + 3.5 * math.sin(a))
        cr.line_to(cx + 11 * math.cos(a), cy + 11 * math.sin(a))
        cr.stroke()
    return s


# ---- compressor display (71 x 71) ------------------------------------------------------------


def comp_back(on):
    # Drawn first: a graph paper with the unity line; the curve is drawn over it by the code.
    s, cr = surface(71, 71, False)
    cr.set_source_rgb(0.07, 0.10, 0.12) if on else cr.set_source_rgb(0.09, 0.09, 0.10)
    cr.paint()
    cr.set_line_width(1)
    grid = (0.16, 0.25, 0.30) if on else (0.17, 0.17, 0.18)
    cr.set_source_rgb(*grid)
    for i in range(1, 7):
        v = i * 10 + 0.5
        cr.move_to(v, 0)
        cr.line_to(v, 71)
        cr.move_to(0, v)
        cr.line_to(71, v)
    cr.stroke()
    cr.set_source_rgb(0.30, 0.42, 0.48) if on else cr.set_source_rgb(0.28, 0.28, 0.30)
    cr.set_dash([2, 2])
    cr.move_to(0, 71)
    cr.line_to(71, 0)
    cr.stroke()
    return s


def comp_overlay(on):
    # Mostly transparent: a faint glass sheen when on, a grey veil when off.
    s, cr = surface(71, 71, True)
    if on:
        g = cairo.LinearGradient(0, 0, 71, 71)
        g.add_color_stop_rgba(0, 1, 1, 1, 0.10)
        g.add_color_stop_rgba(0.5, 1, 1, 1, 0.0)
        cr.set_source(g)
        cr.paint()
    else:
        cr.set_source_rgba(0.10, 0.10, 0.11, 0.45)
        cr.paint()
        text(cr, "OFF", 35.5, 40, 10, (0.55, 0.56, 0.58))
    return s


def comp_top():
    # Drawn last in both states: a bevelled bezel with a transparent window.
    s, cr = surface(71, 71, True)
    cr.set_line_width(2)
    rounded_rect(cr, 1, 1, 69, 69, 4)
    cr.set_source_rgba(0.03, 0.03, 0.04, 1)
    cr.stroke()
    cr.set_line_width(1)
    cr.move_to(2.5, 68.5)
    cr.line_to(2.5, 2.5)
    cr.line_to(68.5, 2.5)
    cr.set_source_rgba(0, 0, 0, 0.5)
    cr.stroke()
    return s


# ---- meters (RGB, left column lit, right column unlit) ---------------------------------------


def meter(height, top_zone, bottom_zone):
    s, cr = surface(14, height, False)
    cr.set_source_rgb(0.05, 0.05, 0.06)
    cr.paint()
    main = height - top_zone - bottom_zone
    for col, lit in ((0, True), (1, False)):
        x = col * 7
        # Segments of 2 px with a 1 px gap, coloured by height: green, yellow, red near the top.
        for y in range(top_zone, top_zone + main, 2):
            frac = 1 - (y - top_zone) / main
            if frac > 0.9:
                c = (0.95, 0.20, 0.15)
            elif frac > 0.7:
                c = (0.95, 0.80, 0.20)
            else:
                c = (0.25, 0.85, 0.35)
            if not lit:
                c = tuple(0.12 + v * 0.12 for v in c)
            cr.set_source_rgb(*c)
            cr.rectangle(x + 1, y, 5, 1)
            cr.fill()
    return s


def lamp():
    s, cr = surface(14, 5, False)
    cr.set_source_rgb(0.05, 0.05, 0.06)
    cr.paint()
    cr.set_source_rgb(1.0, 0.22, 0.15)
    cr.rectangle(1, 1, 5, 3)
    cr.fill()
    cr.set_source_rgb(0.22, 0.08, 0.07)
    cr.rectangle(8, 1, 5, 3)
    cr.fill()
    return s


# ---- panels (RGB, 580 x 400) -----------------------------------------------------------------


def face(cr, w, h):
    vertical_gradient(cr, 0, 0, w, h, FACE_TOP, FACE_BOTTOM)
    # Brushed texture: thin horizontal lines of varying brightness (deterministic).
    for y in range(h):
        v = ((y * 7919) % 13) / 13.0
        cr.set_source_rgba(1, 1, 1, 0.012 + 0.018 * v)
        cr.rectangle(0, y, w, 1)
        cr.fill()
    # Screws in the corners.
    for sx, sy in ((8, 8), (w - 8, 8), (8, h - 8), (w - 8, h - 8)):
        cr.arc(sx, sy, 3.5, 0, 2 * math.pi)
        cr.set_source_rgb(0.40, 0.41, 0.43)
        cr.fill()
        cr.set_source_rgb(0.12, 0.12, 0.13)
        cr.set_line_width(1)
        cr.move_to(sx - 2.5, sy)
        cr.line_to(sx + 2.5, sy)
        cr.stroke()


def panel_mixer():
    s, cr = surface(580, 400, False)
    face(cr, 580, 400)
    L.draw_mixer(cr, text, recess, rounded_rect, LABEL, LABEL_DIM, ACCENT, STRIP)
    return s


def panel_nodevice():
    # The code fills (71,166)-(509,234) with 0x989898 and centres its message there.
    s, cr = surface(580, 400, False)
    face(cr, 580, 400)
    text(cr, "TALO-STATION", 290, 120, 26, LABEL)
    text(cr, "USB AUDIO / MIDI INTERFACE", 290, 142, 10, LABEL_DIM)
    rounded_rect(cr, 66, 161, 448, 78, 5)
    cr.set_source_rgb(0.08, 0.08, 0.09)
    cr.fill()
    return s


# ---- signal-flow bitmap and icons ------------------------------------------------------------


def write_bmp24(s, path):
    """A bottom-up 24-bpp BMP of an RGB24 surface (rows padded to 4 bytes)."""
    s.flush()
    w, h, stride, data = s.get_width(), s.get_height(), s.get_stride(), bytes(s.get_data())
    row = (w * 3 + 3) & ~3
    pixels = bytearray()
    for y in range(h - 1, -1, -1):
        line = bytearray()
        for x in range(w):
            b, g, r, _ = data[y * stride + 4 * x:y * stride + 4 * x + 4]
            line += bytes((b, g, r))
        pixels += line + bytes(row - len(line))
    header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + pixels)


def icon_image(s):
    """An icon directory entry's image: a 32-bpp DIB (straight alpha) with its AND mask."""
    s.flush()
    w, h, stride, data = s.get_width(), s.get_height(), s.get_stride(), bytes(s.get_data())
    xor = bytearray()
    mask_row = ((w + 31) // 32) * 4
    mask = bytearray()
    for y in range(h - 1, -1, -1):
        bits = bytearray(mask_row)
        for x in range(w):
            b, g, r, a = data[y * stride + 4 * x:y * stride + 4 * x + 4]
            if a:
                b, g, r = (min(255, (c * 255 + a // 2) // a) for c in (b, g, r))
            else:
                bits[x // 8] |= 0x80 >> (x % 8)
            xor += bytes((b, g, r, a))
        mask += bits
    info = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    return info + xor + mask


def write_ico(images, path):
    entries, blobs = b"", b""
    offset = 6 + 16 * len(images)
    for s in images:
        blob = icon_image(s)
        w, h = s.get_width(), s.get_height()
        entries += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(blob), offset)
        blobs += blob
        offset += len(blob)
    with open(path, "wb") as f:
        f.write(struct.pack("<HHH", 0, 1, len(images)) + entries + blobs)


def app_icon(size):
    # A small knob over a dark rounded square with an orange meter.
    s, cr = surface(size, size, True)
    k = size / 32.0
    cr.scale(k, k)
    rounded_rect(cr, 1, 1, 30, 30, 6)
    vertical_gradient_path(cr, 1, 31, (0.28, 0.29, 0.31), (0.12, 0.12, 0.13))
    cr.arc(13, 16, 8.5, 0, 2 * math.pi)
    cr.set_source_rgb(0.08, 0.08, 0.09)
    cr.fill()
    cr.arc(13, 16, 7, 0, 2 * math.pi)
    cr.set_source_rgb(0.36, 0.37, 0.39)
    cr.fill()
    a = math.radians(-60)
    cr.set_line_width(2)
    cr.set_source_rgb(*ACCENT)
    cr.move_to(13, 16)
    cr.line_to(13 + 6 * math.cos(a), 16 + 6 * math.sin(a))
    cr.stroke()
    for i, c in enumerate(((0.25, 0.85, 0.35), (0.25, 0.85, 0.35), (0.95, 0.80, 0.2), (0.95, 0.2, 0.15))):
        cr.set_source_rgb(*c)
        cr.rectangle(24, 23 - i * 4, 4, 3)
        cr.fill()
    return s


def doc_icon(size):
    # A page with a folded corner and the knob mark.
    s, cr = surface(size, size, True)
    k = size / 32.0
    cr.scale(k, k)
    cr.move_to(6, 2)
    cr.line_to(20, 2)
    cr.line_to(27, 9)
    cr.line_to(27, 30)
    cr.line_to(6, 30)
    cr.close_path()
    cr.set_source_rgb(0.95, 0.95, 0.96)
    cr.fill_preserve()
    cr.set_source_rgb(0.35, 0.35, 0.38)
    cr.set_line_width(1)
    cr.stroke()
    cr.move_to(20, 2)
    cr.line_to(20, 9)
    cr.line_to(27, 9)
    cr.stroke()
    cr.arc(16.5, 19, 6, 0, 2 * math.pi)
    cr.set_source_rgb(0.20, 0.21, 0.23)
    cr.fill()
    cr.set_source_rgb(*ACCENT)
    cr.set_line_width(1.6)
    cr.move_to(16.5, 19)
    cr.line_to(19.5, 15)
    cr.stroke()
    return s


def vertical_gradient_path(cr, y0, y1, top, bottom):
    g = cairo.LinearGradient(0, y0, 0, y1)
    g.add_color_stop_rgb(0, *top)
    g.add_color_stop_rgb(1, *bottom)
    cr.set_source(g)
    cr.fill()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "DrvProp3", "images")
    os.makedirs(out, exist_ok=True)
    pngs = {
        "disp-freq.png": disp_freq(),
        "btn-comp.png": led_buttons((1.0, 0.55, 0.10)),
        "btn-freq.png": btn_freq(),
        "btn-switch.png": led_buttons((0.25, 0.95, 0.40)),
        "comp-over-on.png": comp_overlay(True),
        "comp-over-off.png": comp_overlay(False),
        "comp-back-off.png": comp_back(False),
        "comp-back-on.png": comp_back(True),
        "comp-top.png": comp_top(),
        "knob.png": knob(),
        "meter-gr.png": meter(73, 4, 5),
        "meter-mix.png": meter(87, 3, 4),
        "lamp.png": lamp(),
        "meter-ch.png": meter(73, 4, 5),
        "panel-mixer.png": panel_mixer(),
        "panel-nodevice.png": panel_nodevice(),
        "disp-clock.png": disp_clock(),
    }
    for name, s in pngs.items():
        save_png(s, os.path.join(out, name))
    flow, cr = surface(797, 349, False)
    L.draw_signal_flow(cr, text, rounded_rect, LABEL, ACCENT)
    write_bmp24(flow, os.path.join(out, "signal-flow.bmp"))
    write_ico([app_icon(n) for n in (16, 32, 48)], os.path.join(out, "app.ico"))
    write_ico([doc_icon(n) for n in (16, 32, 48)], os.path.join(out, "document.ico"))


if __name__ == "__main__":
    main()
