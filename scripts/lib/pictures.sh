# The pictures the README shows and where the host build draws them. Sourced by
# scripts/pictures.sh and scripts/check-pictures.sh.
#
# Every picture is named by the README as docs/images/NAME.png. The host build draws all but
# those taken under Wine (NAME contains "under-wine"): the panel's tests and the resource gallery
# into BUILD/resource-gallery, the demonstration into BUILD/demo-pictures (ctest runs it there).

# The names (NAME.png) of the pictures the README shows, one a line.
readme_pictures() {
    grep -o 'docs/images/[A-Za-z0-9._-]*\.png' "$root/README.md" | sed 's|^docs/images/||' | sort -u
}

# True for a picture the Windows build's program draws under Wine, not the host build.
wine_picture() {
    case "$1" in *under-wine*) return 0 ;; esac
    return 1
}

# Where the host build in $1 draws picture $2.
drawn_folders() {
    echo "$1/resource-gallery" "$1/demo-pictures"
}
drawn_picture() {
    local folder
    for folder in $(drawn_folders "$1"); do
        if [ -f "$folder/$2" ]; then
            echo "$folder/$2"
            return 0
        fi
    done
    return 1
}

# Removes from the host build in $1 what an earlier run drew of the README's pictures, so that
# a picture no test, gallery or demonstration step draws any more is found missing, not matched
# against an old copy. Run before the steps that draw them.
clear_drawn_pictures() {
    local name folder
    while read -r name; do
        for folder in $(drawn_folders "$1"); do
            rm -f "$folder/$name"
        done
    done < <(readme_pictures)
}
