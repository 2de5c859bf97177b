# shellcheck shell=bash
# Installs the Debian packages that a script needs and this machine lacks. Sourced by the scripts,
# which find it beside themselves:
#
#   . "$(dirname "${BASH_SOURCE[0]}")/lib/apt-install.sh"
#   install_missing PACKAGE...   installs those of the packages that are not installed, nothing else
#   is_installed PACKAGE         true when the package is installed (held or not)
#   apt_install PACKAGE...       installs (or upgrades) the packages whatever their state
#   apt_get ARGS...              apt-get as root (through sudo when not root), waiting for the lock
#   as_root COMMAND...           COMMAND as root (through sudo when not root)
#
# The package lists are refreshed once per script run, before the first install, and only when
# something is to be installed: with nothing missing no apt-get and no sudo runs at all.

# The lock of another apt run (a helper's set-up, unattended upgrades) is waited for this long.
WH_APT_LOCK_TIMEOUT=${WH_APT_LOCK_TIMEOUT:-600}
wh_apt_updated=no

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null; then
        sudo "$@"
    else
        echo "Not root and no sudo to become root for: $*" >&2
        return 1
    fi
}

apt_get() {
    as_root env DEBIAN_FRONTEND=noninteractive \
        apt-get -o DPkg::Lock::Timeout="$WH_APT_LOCK_TIMEOUT" "$@"
}

is_installed() {
    # The status proper, not the wanted state: a held package ("hold ok installed") is installed.
    # Read whole rather than piped to grep -q, which could end the pipe early under pipefail.
    local status
    status=$(dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null) || return 1
    [[ $'\n'"$status"$'\n' == *$'\n'installed$'\n'* ]]
}

apt_install() {
    [ $# -gt 0 ] || return 0
    echo "Installing: $*"
    if [ "$wh_apt_updated" = no ]; then
        apt_get update -q || return
        wh_apt_updated=yes
    fi
    apt_get install -y -q --no-install-recommends "$@" || return
}

install_missing() {
    local missing=() p
    for p in "$@"; do
        is_installed "$p" || missing+=("$p")
    done
    apt_install "${missing[@]}"
}
