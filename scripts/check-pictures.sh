#!/usr/bin/env bash
# Fails when a committed picture is stale: compares each picture of docs/images that the README
# shows and the host build draws with the one the host tests, the resource gallery and the
# demonstration drew in the last run (scripts/test.sh runs it after the host tests), pixel by
# pixel, and names every picture that differs or was not drawn. What an earlier run drew does
# not count: scripts/test.sh and scripts/pictures.sh remove the README's pictures from the
# folders they are drawn into before they draw them. The pictures taken under Wine are not
# compared (Wine draws them, not the host build). `bash scripts/pictures.sh` draws them all again
# and copies them into docs/images.
#   scripts/check-pictures.sh [build/host]
# Each difference is also written as a picture (the committed one faded, differing pixels red)
# to BUILD/picture-differences/. The comparison is exact; PICTURE_TOLERANCE (the most a channel may
# differ by) and PICTURE_ALLOW (how many pixels may differ by more) loosen it on a machine whose
# cairo or FreeType draws text differently (docs/drawing.md).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build/host}
source "$root/scripts/lib/pictures.sh"

compare="$build/picture_compare"
if [ ! -x "$compare" ]; then
    echo "check-pictures: $compare not found (build the host build first)" >&2
    exit 1
fi
differences="$build/picture-differences"
rm -rf "$differences"
mkdir -p "$differences"

checked=0
failed=()
while read -r name; do
    if wine_picture "$name"; then
        continue
    fi
    committed="docs/images/$name"
    if [ ! -f "$committed" ]; then
        echo "check-pictures: $name: the README shows it but docs/images has none" >&2
        failed+=("$name")
        continue
    fi
    if ! drawn=$(drawn_picture "$build" "$name"); then
        echo "check-pictures: $name: not drawn in $(drawn_folders "$build" | sed 's/ / or /')" >&2
        failed+=("$name")
        continue
    fi
    checked=$((checked + 1))
    if ! result=$("$compare" --tolerance "${PICTURE_TOLERANCE:-0}" --allow "${PICTURE_ALLOW:-0}" \
        "$committed" "$drawn" "$differences/$name"); then
        echo "check-pictures: $name differs from $drawn: ${result:-unreadable}" >&2
        failed+=("$name")
    fi
done < <(readme_pictures)

if [ ${#failed[@]} -ne 0 ]; then
    echo "check-pictures: ${#failed[@]} of the README's pictures are stale: ${failed[*]}" >&2
    echo "check-pictures: differences drawn in $differences; bash scripts/pictures.sh draws them again" >&2
    exit 1
fi
echo "check-pictures: the $checked pictures the host build draws match docs/images"
