#!/usr/bin/env bash
# Draws every picture the README shows that the host build draws, and copies them into
# docs/images: the panel's tests that take pictures (into build/host/resource-gallery), the
# resource gallery (the mixer panel composed from its images) and the demonstration's panel
# session (build/host/demo-pictures), then checks the copies with scripts/check-pictures.sh.
# The pictures taken under Wine are Wine's: scripts/wine-check.sh takes them (its screenshots in
# build/wine-check), and they are cut from those by hand.
#   bash scripts/pictures.sh            (uses and builds build/host, as scripts/test.sh does)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=build/host
jobs=${JOBS:-$(nproc)}
source "$root/scripts/lib/pictures.sh"

bash scripts/install-deps.sh >/dev/null
echo "pictures: building the panel's tests, the gallery and the demonstration ($build)"
cmake -S . -B "$build" -G Ninja -DSANITIZE=address >/dev/null
cmake --build "$build" -j "$jobs" --target panel_tests gallery demo panel_res picture_compare

# What a previous run drew goes first, so that a picture no test draws any more is missed.
while read -r name; do
    for folder in $(drawn_folders "$build"); do
        rm -f "$folder/$name"
    done
done < <(readme_pictures)
mkdir -p "$build/resource-gallery" "$build/demo-pictures"

# The tests that take the README's pictures (each writes PNG files into the gallery's folder).
tests=(
    "ProgramShell.WithoutAUnitTheNoDevicePanelShowsWithMenu170AndTheFrameFitsIt"
    "ProgramShell.WithAUnitTheMixerPanelShowsWithMenu128"
    "AboutBox.GalleryPicture"
    "MixerPanel.GalleryDefaultsEverythingChangedAndMetering"
    "RatePopup.GalleryPicturesOfTheOpenMenus"
    "DeviceSettings.OpensWithTheUnitsValuesAndTexts"
    "SignalFlow.OpensAsAToolWindowTheSizeOfThePicture"
    "DriverSettingsGallery.TheDialogsArePictured"
)
filter=$(IFS=:; echo "${tests[*]}")
echo "pictures: the panel's tests"
(cd "$build" && ./panel_tests --gtest_filter="$filter" --gtest_brief=1)
echo "pictures: the resource gallery"
cmake --build "$build" --target gallery_images >/dev/null
echo "pictures: the demonstration"
(cd "$build" && ./demo --fast --pictures demo-pictures >/dev/null)

copied=0
while read -r name; do
    if wine_picture "$name"; then
        echo "pictures: $name is Wine's (scripts/wine-check.sh); left as it is"
        continue
    fi
    if ! drawn=$(drawn_picture "$build" "$name"); then
        echo "pictures: $name was not drawn (no test, gallery or demonstration step draws it)" >&2
        exit 1
    fi
    cp "$drawn" "docs/images/$name"
    copied=$((copied + 1))
done < <(readme_pictures)
echo "pictures: $copied pictures copied into docs/images"
"$root/scripts/check-pictures.sh" "$build"
