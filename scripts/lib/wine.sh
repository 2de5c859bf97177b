# shellcheck shell=bash
# Finds Wine's programs, which Debian keeps out of PATH unless the wine package is installed too.
# Sourced by the scripts:  . "$(dirname "${BASH_SOURCE[0]}")/lib/wine.sh"
#
#   find_wine_program NAME PLACE...   prints `command -v NAME`, else the first executable PLACE;
#                                     fails naming everything it looked for
#   find_wineserver, find_wine64      the same with the places of Debian's packages

find_wine_program() {
    local name="$1" place; shift
    if command -v "$name" 2>/dev/null; then
        return 0
    fi
    for place in "$@"; do
        if [ -x "$place" ]; then
            echo "$place"
            return 0
        fi
    done
    echo "No $name found: not in PATH ($PATH), nor at $*." >&2
    echo "Debian's wine64 package installs it (scripts/cross-deps-windows does)." >&2
    return 1
}

find_wineserver() {
    find_wine_program wineserver /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver
}

find_wine64() {
    find_wine_program wine64 /usr/lib/wine/wine64
}
