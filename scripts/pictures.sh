#!/usr/bin/env bash
# Draws every picture the README shows that the host build draws, and copies them into
# docs/images: the panel's tests that take pictures (into build/host/resource-gallery), the
# resource gallery (the mixer panel composed from its images) and the demonstration's panel
# session (build/host/demo-pictures), then checks the copies with scripts/check-pictures.sh.
# Where Wine and Xvfb are installed it also builds the Windows build's panel (build/win64), runs
# scripts/wine-check.sh and cuts the pictures under Wine from its screenshots (PICTURES_WINE=0
# skips that); those are Wine's drawing, and scripts/check-pictures.sh does not compare them.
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

clear_drawn_pictures "$build"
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

# Under Wine: the panel's client area with its menu bar (580 x 420) where the program places its
# frame on wine-check's 1280 x 800 virtual screen.
wine_shots=""
if [ "${PICTURES_WINE:-1}" != 0 ] && { command -v wine64 || command -v wine; } >/dev/null &&
    command -v Xvfb >/dev/null; then
    echo "pictures: the Windows build's panel under Wine (build/win64; PICTURES_WINE=0 skips)"
    cmake -S . -B build/win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-x86_64.cmake" >/dev/null
    cmake --build build/win64 -j "$jobs" --target VXDP4420 PanelWineProbe >/dev/null
    "$root/scripts/wine-check.sh" build/win64 build/wine-check
    wine_shots=build/wine-check
fi
wine_cut() { # picture name: the screenshot it is cut from
    case "$1" in
    panel-under-wine.png) echo screenshot.png ;;
    panel-under-wine-menu.png) echo screenshot-menu.png ;;
    panel-under-wine-about.png) echo screenshot-about.png ;;
    esac
}

# A picture is copied only when its pixels changed (the PNG files' bytes may differ regardless).
copied=0
place() { # drawn file, picture name
    if [ -f "docs/images/$2" ] && "$build/picture_compare" "docs/images/$2" "$1" >/dev/null; then
        return 0
    fi
    cp "$1" "docs/images/$2"
    copied=$((copied + 1))
}
while read -r name; do
    if wine_picture "$name"; then
        shot=$(wine_cut "$name")
        if [ -n "$wine_shots" ] && [ -n "$shot" ] && [ -f "$wine_shots/$shot" ]; then
            convert "$wine_shots/$shot" -crop 580x420+651+295 +repage "$wine_shots/$name"
            place "$wine_shots/$name" "$name"
            echo "pictures: $name cut from Wine's $shot"
        else
            echo "pictures: $name is Wine's (scripts/wine-check.sh); left as it is"
        fi
        continue
    fi
    if ! drawn=$(drawn_picture "$build" "$name"); then
        echo "pictures: $name was not drawn (no test, gallery or demonstration step draws it)" >&2
        exit 1
    fi
    place "$drawn" "$name"
done < <(readme_pictures)
echo "pictures: $copied pictures changed in docs/images"
"$root/scripts/check-pictures.sh" "$build"
