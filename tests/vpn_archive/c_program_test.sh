#!/bin/sh
# c_program_test.sh BUILD_DIR CMAKE CC [FLAG...]
# Installs the build into a prefix inside a fresh root and builds the C program
# against it as an outside developer would: dovev_vpn.h, -ltervox_vpn and
# Debian's libraries, nothing else of ours. It links once as such a program
# does and once with every member of the archive, so a member that needs a
# symbol only our other targets define fails too; both builds run. Every
# function the installed headers declare must be defined in the archive.
set -eu
build_dir=$1
cmake=$2
cc=$3
shift 3
here=$(dirname "$0")
root=$(mktemp -d "${TMPDIR:-/tmp}/tervox-archive-XXXXXX")
trap 'rm -rf "$root"' EXIT
export TERVOX_ROOT="$root" TMPDIR="$root"
prefix=$root/prefix

"$cmake" --install "$build_dir" --prefix "$prefix" >"$root/install.log"
debian_libs="-lssl -lcrypto -lgcrypt -lxml2 -lcjson -llwip -lstdc++ -lm -lpthread -ldl"

# build_and_run NAME ARCHIVE-WORDS [FLAG...]: NAME links the archive so, runs.
build_and_run() {
    name=$1
    archive=$2
    shift 2
    # shellcheck disable=SC2086 # the archive's words
    "$cc" -std=c11 -Wall -Wextra -Werror -I"$prefix/include" "$@" -o "$root/$name" \
        "$here/status_program.c" -L"$prefix/lib" $archive $debian_libs
    out=$("$root/$name")
    if [ "$out" != "status 0 idle 1 valid 1" ]; then
        echo "$name printed: '$out'" >&2
        exit 1
    fi
}
build_and_run status_program "-ltervox_vpn" "$@"
build_and_run whole_archive "-Wl,--whole-archive -ltervox_vpn -Wl,--no-whole-archive" "$@"
# The compiler's own list of the prototypes it read, with their files; "NC"
# marks a declaration, "NF" a definition (the headers' inline helpers).
"$cc" -std=c11 -I"$prefix/include" -aux-info "$root/prototypes" -fsyntax-only \
    "$here/status_program.c"
grep -F "/* $prefix/include/" "$root/prototypes" | grep -F ":NC */ extern " |
    sed -E 's/.*[ *]([A-Za-z_][A-Za-z0-9_]*) \(.*/\1/' | sort -u >"$root/declared"
nm --defined-only -g "$prefix/lib/libtervox_vpn.a" 2>/dev/null |
    awk 'NF == 3 && $2 ~ /^[TW]$/ { print $3 }' | sort -u >"$root/defined"
missing=$(comm -23 "$root/declared" "$root/defined")
if [ ! -s "$root/declared" ] || [ -n "$missing" ]; then
    echo "declared in the installed headers, not defined in libtervox_vpn.a: $missing" >&2
    exit 1
fi
echo "the program links from dovev_vpn.h, -ltervox_vpn and Debian's libraries, also with the whole archive, and runs"
