#!/usr/bin/env bash
# The layout rule of README.md ("Development"): Qt only in the tray program (src/app); the
# operating system's headers, std::filesystem and the C library's file calls only in the platform
# layer (src/support/platform). The one exception is the TLS check's Schannel half, which binds
# Windows' own TLS library as the OpenSSL half binds OpenSSL.
#
# Usage: layout_rules_test.sh SOURCE_ROOT. Prints every offending file and line under the rule it
# breaks and exits 1; exits 0 when src/ and cli/ keep the rule.
set -u

root=${1:?usage: layout_rules_test.sh SOURCE_ROOT}
cd "$root" || exit 2
for dir in src cli; do
    [ -d "$dir" ] || { echo "layout: $root/$dir is missing" >&2; exit 2; }
done

platform='^src/support/platform/'
schannel='^src/support/http/TlsCheckSchannel\.cpp:'

# The patterns are quoted in README.md; keep both alike.
qt_include='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]Q'
system_header='^[[:space:]]*#[[:space:]]*include[[:space:]]*<((unistd|fcntl|dirent|pwd|grp|dlfcn|fnmatch|glob|poll|signal|spawn|termios|syslog|netdb|windows|winsock2?|ws2tcpip|io|direct|process|shlobj|shellapi|knownfolders|sddl|aclapi|wincrypt|bcrypt|schannel|security)\.h|(sys|arpa|netinet|linux)/[^>]*|csignal)>'
filesystem='std::filesystem|^[[:space:]]*#[[:space:]]*include[[:space:]]*<filesystem>'
file_call='(^|[^[:alnum:]_.>])(std::|::)?(fopen|freopen|tmpfile|tmpnam|popen|rename)\('

sources() {
    grep -rnE "$1" src cli --include='*.cpp' --include='*.h' --include='*.hpp' --include='*.c'
}

failed=0
# report RULE LINES: the offending lines under the rule they break.
report() {
    if [ -n "$2" ]; then
        echo "layout rule broken: $1"
        printf '%s\n' "$2" | sed 's/^/    /'
        failed=1
    fi
}

report "Qt is included only under src/app" "$(sources "$qt_include" | grep -vE '^src/app/')"
report "POSIX and Win32 headers only in src/support/platform (the Schannel check excepted)" \
    "$(sources "$system_header" | grep -vE "$platform|$schannel")"
report "std::filesystem only in src/support/platform" "$(sources "$filesystem" | grep -vE "$platform")"
report "the C library's file calls only in src/support/platform" "$(sources "$file_call" | grep -vE "$platform")"

if [ "$failed" -ne 0 ]; then
    echo "See README.md, \"Development\": the platform layer has a routine for each of these."
    exit 1
fi
echo "layout rules kept in src/ and cli/"
