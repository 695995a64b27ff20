#!/usr/bin/env bash
# Starts the Windows build's VXDP4420.exe under Wine on a virtual X display, checks from its report
# that its resources loaded (strings, PNG images through GDI+, the bitmap, menu, accelerators, icon
# and a dialog template), and saves a screenshot of its first window. Skips, saying why, where
# Wine or Xvfb is not installed. Not part of the default test run (a fresh Wine prefix takes a
# while): scripts/test.sh runs it when WINE_CHECK=1.
#   scripts/wine-check.sh [build/win64] [output folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/win64}
out=${2:-build/wine-check}
exe="$build/VXDP4420.exe"

wine=$(command -v wine64 || command -v wine || true)
if [ -z "$wine" ] || ! command -v Xvfb >/dev/null; then
    echo "wine-check: skipped (wine64 and Xvfb are not installed; scripts/install-deps.sh installs them)"
    exit 0
fi
if [ ! -f "$exe" ]; then
    echo "wine-check: $exe not found (build the Windows build first)" >&2
    exit 1
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out/report.txt" "$out/screenshot.png"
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

echo "wine-check: starting VXDP4420.exe"
cp "$exe" "$out/VXDP4420.exe"
(cd "$out" && timeout 120 "$wine" VXDP4420.exe --check report.txt >/dev/null 2>&1) &
program=$!

# The program closes itself 4 s after its window is up; take the screenshot while it shows.
for _ in $(seq 1 600); do
    if grep -q '^dialog 284' "$out/report.txt" 2>/dev/null; then
        break
    fi
    if ! kill -0 "$program" 2>/dev/null; then
        break
    fi
    sleep 0.1
done
sleep 1.5
if command -v import >/dev/null; then
    import -window root "$out/screenshot.png" 2>/dev/null || echo "wine-check: no screenshot taken"
else
    echo "wine-check: ImageMagick's import is not installed; no screenshot"
fi
wait "$program" || true
# The program writes text-mode lines (CR LF).
if [ -f "$out/report.txt" ]; then
    tr -d '\r' <"$out/report.txt" >"$out/report.tmp" && mv "$out/report.tmp" "$out/report.txt"
fi

echo "wine-check: report"
sed 's/^/  /' "$out/report.txt" 2>/dev/null || true
expected=(
    "^string 32913 The device could not be found\.$"
    "^string 33139 TALO-STATION Control Panel$"
    "^png 282 580x400$"
    "^png 276 loaded$"
    "^bitmap 246 797x349x24$"
    "^menu 170 5 items$"
    "^accelerators 128 loaded$"
    "^icon 128 loaded$"
    "^dialog 284 created$"
    "^closed$"
)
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
echo "wine-check: resources load under Wine; screenshot in $out/screenshot.png"
