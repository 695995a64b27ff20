#!/usr/bin/env bash
# Starts the Windows build's VXDP4420.exe (the panel program) under Wine on a virtual X display,
# where no unit can exist, and looks at it from outside with PanelWineProbe.exe: the no-device
# panel's window (title, client size 580 x 400, menu 170), its About box and the open dialog that
# Ctrl+O shows; saves a screenshot of each, then closes the panel as a user would, with Alt+F4.
# Both keys are keyboard input to the program, whose own message loop translates its accelerators.
# The panel has no test switch. Skips, saying why, where Wine or Xvfb is not installed.
# scripts/test.sh runs it unless WINE_CHECK=0.
#   scripts/wine-check.sh [build/win64] [output folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/win64}
out=${2:-build/wine-check}
exe="$build/VXDP4420.exe"
probe="$build/PanelWineProbe.exe"

wine=$(command -v wine64 || command -v wine || true)
if [ -z "$wine" ] || ! command -v Xvfb >/dev/null; then
    echo "wine-check: skipped (wine64 and Xvfb are not installed; scripts/install-deps.sh installs them)"
    exit 0
fi
for f in "$exe" "$probe"; do
    if [ ! -f "$f" ]; then
        echo "wine-check: $f not found (build the Windows build first)" >&2
        exit 1
    fi
done

mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out/report.txt" "$out/screenshot.png" "$out/screenshot-menu.png" "$out/screenshot-about.png" \
    "$out/screenshot-open.png"
export WINEPREFIX="$out/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# A free display number for the virtual screen.
display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
    display=$((display + 1))
done
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
cleanup() {
    kill "$xvfb" 2>/dev/null || true
    WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=":$display"

if [ ! -d "$WINEPREFIX" ]; then
    echo "wine-check: creating a Wine prefix"
    timeout 300 wineboot --init >/dev/null 2>&1 || true
fi

# Wine ships none of the Windows fonts the panel names; the faces it asks for are found as the
# system's DejaVu Sans (GDI+ refuses a family that does not exist, as it does on Windows).
for face in "Microsoft Sans Serif" "Arial" "Tahoma"; do
    timeout 60 "$wine" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" /t REG_SZ \
        /d "DejaVu Sans" /f >/dev/null 2>&1 || true
done

echo "wine-check: starting VXDP4420.exe"
cp "$exe" "$out/VXDP4420.exe"
cp "$probe" "$out/PanelWineProbe.exe"
(cd "$out" && timeout 180 "$wine" VXDP4420.exe >/dev/null 2>&1) &
program=$!

step() {
    (cd "$out" && timeout 90 "$wine" PanelWineProbe.exe report.txt "$1" >/dev/null 2>&1) || true
}
shot() {
    sleep 1.5
    if command -v import >/dev/null; then
        import -window root "$out/$1" 2>/dev/null || echo "wine-check: no screenshot $1 taken"
    else
        echo "wine-check: ImageMagick's import is not installed; no screenshot"
    fi
}

step wait
shot screenshot.png
step menu
shot screenshot-menu.png
step menu-close
sleep 0.5
step about
shot screenshot-about.png
step close-about
sleep 0.5
step key-open
shot screenshot-open.png
step close-open
sleep 0.5
step key-exit
started=$(date +%s)
wait "$program" || true
if [ $(($(date +%s) - started)) -gt 20 ]; then
    echo "ended late" >>"$out/report.txt"
fi
# The probe writes text-mode lines (CR LF).
if [ -f "$out/report.txt" ]; then
    tr -d '\r' <"$out/report.txt" >"$out/report.tmp" && mv "$out/report.tmp" "$out/report.txt"
fi

echo "wine-check: report"
sed 's/^/  /' "$out/report.txt" 2>/dev/null || true
expected=(
    "^panel TALO-STATION Control Panel$"
    "^client 580x400$"
    "^menu present$"
    "^view present$"
    "^stage present$"
    "^panel window present$"
    "^about TALO-STATION Driver && Control Panel"
    "^open dialog "
    "^open dialog closed$"
    "^closed by Alt[+]F4$"
)
if grep -q "^ended late$" "$out/report.txt" 2>/dev/null; then
    echo "wine-check: the program did not end after its window closed" >&2
    exit 1
fi
failed=0
for pattern in "${expected[@]}"; do
    if ! grep -q "$pattern" "$out/report.txt" 2>/dev/null; then
        echo "wine-check: missing from the report: $pattern" >&2
        failed=1
    fi
done
if [ $failed -ne 0 ]; then
    exit 1
fi
echo "wine-check: the no-device panel runs under Wine; screenshots in $out/screenshot.png, screenshot-menu.png, screenshot-about.png and screenshot-open.png"
