"""The mixer panel's background (PNG 281) and the signal-flow diagram (bitmap 246).

The background carries every label and frame that the code does not draw; the controls sit at the
panel client positions the mixer panel creates them at (ids P + 1 ... in creation order). Channel
2's strip lies 180 pixels below channel 1's.
"""

import math

CH_OFFSET = 180

# Positions (top-left) and sizes of the controls, panel client pixels.
LOCUT = (64, 65)
PHASE = (64, 120)
SENS_KNOB = (104, 154)
SENS_BOX = (53, 164, 97, 177)
COMP = (184, 65)
COMP_KNOBS_X = (180, 230, 280, 330, 380, 430)
COMP_KNOBS_Y = 154
COMP_KNOB_NAMES = ("GATE", "THRESHOLD", "RATIO", "ATTACK", "RELEASE", "GAIN")
CURVE = (302, 52, 373, 123)
AUTO_SENS = (64, 196)
LINK = (184, 196)
MIX_KNOBS = ((511, 216), (511, 271), (511, 326))
MIX_KNOB_NAMES = ("INPUT 1", "INPUT 2", "WAVE")
RATE_DISPLAY = (92, 385, 67, 11)
RATE_BUTTON = (162, 384)
CLOCK_DISPLAY = (232, 385, 77, 11)
INPUT_BARS = ((117, 56, 124, 129), (443, 56, 450, 129))  # per channel: pre-amp, comp out
GR_BAR = (243, 56, 250, 129)
MIX_BARS = ((507, 75, 514, 162), (539, 75, 546, 162))
INPUT_LAMPS = ((117, 48), (443, 48))
MIX_LAMPS = ((507, 66), (539, 66))


def draw_mixer(cr, text, recess, rounded_rect, label, dim, accent, strip):
    # Channel strips, the mixer section and the status bar.
    for ch in range(2):
        y = ch * CH_OFFSET
        rounded_rect(cr, 10, 40 + y, 472, 152, 6)
        cr.set_source_rgb(*strip)
        cr.fill()
        rounded_rect(cr, 10, 40 + y, 472, 152, 6)
        cr.set_source_rgba(0, 0, 0, 0.5)
        cr.set_line_width(1)
        cr.stroke()
        # Channel number on the strip's left edge.
        text(cr, "IN", 30, 92 + y, 9, dim)
        text(cr, str(ch + 1), 30, 118 + y, 24, label)
        # Pre-amp section.
        text(cr, "LO-CUT", 76, 61 + y, 7, label)
        text(cr, "PHASE", 76, 116 + y, 7, label)
        text(cr, "Ø", 98, 134 + y, 8, dim)
        text(cr, "SENS", 120, 150 + y, 7, label)
        x0, y0, x1, y1 = SENS_BOX
        recess(cr, x0, y0 + y, x1 - x0, y1 - y0, 2)
        bar_frame(cr, recess, INPUT_BARS[0], y)
        lamp_frame(cr, recess, INPUT_LAMPS[0], y)
        text(cr, "-2", 131, 53 + y, 6, dim, align="left")
        # Compressor section.
        divider(cr, 166, 42 + y, 148)
        text(cr, "COMP", 196, 61 + y, 7, accent)
        for x, name in zip(COMP_KNOBS_X, COMP_KNOB_NAMES):
            text(cr, name, x + 16, 150 + y, 6.5, label)
            ticks(cr, x + 16, COMP_KNOBS_Y + 16 + y, dim)
        bar_frame(cr, recess, GR_BAR, y)
        text(cr, "GR", 246.5, 138 + y, 6.5, dim)
        x0, y0, x1, y1 = CURVE
        recess(cr, x0, y0 + y, x1 - x0, y1 - y0, 3)
        text(cr, "IN", 337, 136 + y, 6, dim)
        text(cr, "OUT", 292, 92 + y, 6, dim, align="right")
        bar_frame(cr, recess, INPUT_BARS[1], y)
        lamp_frame(cr, recess, INPUT_LAMPS[1], y)
        text(cr, "OUT", 446.5, 138 + y, 6.5, dim)
        scale(cr, text, 127, 56 + y, 73, 4, 5, dim)
        scale(cr, text, 453, 56 + y, 73, 4, 5, dim)
        ticks(cr, SENS_KNOB[0] + 16, SENS_KNOB[1] + 16 + y, dim)

    # Between the strips: AUTO-SENS (pre-amp) and LINK (compressor).
    text(cr, "AUTO-SENS", 92, 210, 7, label, align="left")
    text(cr, "LINK", 212, 210, 7, label, align="left")
    text(cr, "STEREO", 250, 210, 6, dim, align="left")

    # The mixer section on the right.
    rounded_rect(cr, 492, 40, 78, 332, 6)
    cr.set_source_rgb(*strip)
    cr.fill()
    text(cr, "MIXER", 531, 50, 9, accent)
    for (x0, y0, x1, y1) in MIX_BARS:
        recess(cr, x0, y0, x1 - x0, y1 - y0, 1)
    for (x, y) in MIX_LAMPS:
        recess(cr, x, y, 7, 5, 1)
    text(cr, "L", 510.5, 174, 7, label)
    text(cr, "R", 542.5, 174, 7, label)
    text(cr, "0", 527, 71, 6, dim)
    for (x, y), name in zip(MIX_KNOBS, MIX_KNOB_NAMES):
        text(cr, name, x + 16, y - 3, 6.5, label)
        ticks(cr, x + 16, y + 16, dim)

    # Title and the status bar with the rate and clock displays.
    text(cr, "TALO-STATION", 16, 24, 13, label, align="left")
    text(cr, "DIGITAL MIXER / PRE-AMP / COMPRESSOR", 150, 24, 7, dim, align="left")
    rounded_rect(cr, 10, 378, 560, 18, 4)
    cr.set_source_rgb(*strip)
    cr.fill()
    x, y, w, h = RATE_DISPLAY
    text(cr, "RATE", x - 6, y + 9, 7, label, align="right")
    recess(cr, x, y, w, h, 1)
    x, y, w, h = CLOCK_DISPLAY
    text(cr, "CLOCK", x - 6, y + 9, 7, label, align="right")
    recess(cr, x, y, w, h, 1)


def bar_frame(cr, recess, rect, dy):
    x0, y0, x1, y1 = rect
    recess(cr, x0, y0 + dy, x1 - x0, y1 - y0, 1)


def lamp_frame(cr, recess, pos, dy):
    x, y = pos
    recess(cr, x, y + dy, 7, 5, 1)


def divider(cr, x, y, h):
    cr.set_line_width(1)
    cr.set_source_rgba(0, 0, 0, 0.45)
    cr.move_to(x + 0.5, y)
    cr.line_to(x + 0.5, y + h)
    cr.stroke()
    cr.set_source_rgba(1, 1, 1, 0.08)
    cr.move_to(x + 1.5, y)
    cr.line_to(x + 1.5, y + h)
    cr.stroke()


def ticks(cr, cx, cy, colour):
    """Eleven scale dots round a knob, from 7:30 to 4:30."""
    cr.set_source_rgb(*colour)
    for i in range(11):
        a = math.radians(135 + 27 * i)
        cr.arc(cx + 18.5 * math.cos(a), cy + 18.5 * math.sin(a), 0.8, 0, 2 * math.pi)
        cr.fill()


def scale(cr, text, x, y, height, top, bottom, colour):
    """dB marks beside a 73-px bar."""
    main = height - top - bottom
    for db, frac in (("0", 1.0), ("-12", 0.7), ("-24", 0.45), ("-48", 0.0)):
        ty = y + top + (1 - frac) * main
        cr.set_source_rgb(*colour)
        cr.rectangle(x, round(ty), 2, 1)
        cr.fill()


def draw_signal_flow(cr, text, rounded_rect, label, accent):
    """The device's signal flow: inputs through pre-amp and compressor to the USB and the mixer."""
    cr.set_source_rgb(0.97, 0.97, 0.96)
    cr.paint()
    ink = (0.15, 0.16, 0.18)
    blue = (0.20, 0.38, 0.62)

    def block(x, y, w, h, name, fill=(0.88, 0.91, 0.95)):
        rounded_rect(cr, x, y, w, h, 5)
        cr.set_source_rgb(*fill)
        cr.fill_preserve()
        cr.set_source_rgb(*ink)
        cr.set_line_width(1.2)
        cr.stroke()
        text(cr, name, x + w / 2, y + h / 2 + 4, 11, ink)

    def arrow(points):
        cr.set_source_rgb(*blue)
        cr.set_line_width(1.6)
        cr.move_to(*points[0])
        for p in points[1:]:
            cr.line_to(*p)
        cr.stroke()
        (x0, y0), (x1, y1) = points[-2], points[-1]
        a = math.atan2(y1 - y0, x1 - x0)
        cr.move_to(x1, y1)
        cr.line_to(x1 - 8 * math.cos(a - 0.4), y1 - 8 * math.sin(a - 0.4))
        cr.line_to(x1 - 8 * math.cos(a + 0.4), y1 - 8 * math.sin(a + 0.4))
        cr.close_path()
        cr.fill()

    text(cr, "TALO-STATION  SIGNAL FLOW", 398, 30, 16, ink)
    for ch in range(2):
        y = 70 + ch * 120
        text(cr, "INPUT %d" % (ch + 1), 40, y + 24, 11, ink, align="left")
        block(120, y, 110, 40, "PRE-AMP")
        block(260, y, 90, 40, "LO-CUT")
        block(380, y, 90, 40, "PHASE")
        block(500, y, 120, 40, "COMP / GATE")
        arrow([(100, y + 20), (120, y + 20)])
        arrow([(230, y + 20), (260, y + 20)])
        arrow([(350, y + 20), (380, y + 20)])
        arrow([(470, y + 20), (500, y + 20)])
        arrow([(620, y + 20), (660, y + 20)])
    block(660, 70, 110, 160, "USB  (A/D)", fill=(0.95, 0.90, 0.82))
    block(500, 270, 120, 50, "MIXER")
    block(660, 270, 110, 50, "OUTPUT L/R", fill=(0.95, 0.90, 0.82))
    block(120, 270, 230, 50, "USB PLAYBACK  (WAVE / DAW)", fill=(0.95, 0.90, 0.82))
    arrow([(560, 110), (560, 150), (480, 150), (480, 285), (500, 285)])
    arrow([(560, 230), (560, 250), (490, 250), (490, 300), (500, 300)])
    arrow([(350, 295), (500, 295)])
    arrow([(620, 295), (660, 295)])
    text(cr, "DIGITAL OUT: DIRECT MIX / WAVE OUT 1-2 / WAVE OUT 3-4", 398, 340, 10, accent)
