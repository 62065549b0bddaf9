#!/usr/bin/env bash
# cmake/wasm-zlib finds the Debian mirror for the running release in each apt
# layout, or says in one line what it lacks:
#   wasm_zlib_sources.sh SOURCE_DIR
# Each case mounts its own /etc/apt and /etc/os-release over the machine's,
# in a mount namespace of its own, and compares the deb-src entry the script
# would fetch zlib's source with. Exits 77 (skipped) where no mount namespace
# can be made.
set -uo pipefail
script=$1/cmake/wasm-zlib
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

namespace=(unshare --mount)
((EUID == 0)) || namespace=(unshare --map-root-user --mount)
if ! "${namespace[@]}" true 2>/dev/null; then
    echo "skipped: cannot make a mount namespace here (${namespace[*]})"
    exit 77
fi

failures=0
# check NAME OS-RELEASE EXPECTED: the files under $scratch/NAME/apt are the
# apt setup; EXPECTED is the entry printed, or the message with status 1
check() {
    local name=$1 release=$2 expected=$3 actual status
    printf '%s' "$release" >"$scratch/$name/os-release"
    actual=$("${namespace[@]}" sh -c 'mount --bind "$1/apt" /etc/apt && mount --bind "$1/os-release" /etc/os-release &&
        WASM_ZLIB_SHOW_SOURCE=1 "$2" "$1/dest" emcc emar' sh "$scratch/$name" "$script" 2>&1)
    status=$?
    if [[ $expected == wasm-zlib:* ]]; then
        ((status == 1)) || { echo "$name: status $status, not 1"; failures=$((failures + 1)); }
    elif ((status != 0)); then
        echo "$name: status $status"
        failures=$((failures + 1))
    fi
    if [[ $actual != "$expected" ]]; then
        printf '%s: got\n%s\nexpected\n%s\n' "$name" "$actual" "$expected"
        failures=$((failures + 1))
    fi
}
layout() { # layout NAME FILE CONTENT: one file of NAME's apt setup
    mkdir -p "$scratch/$1/apt/sources.list.d"
    printf '%s\n' "$3" >"$scratch/$1/apt/$2"
}
bookworm=$'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nVERSION_CODENAME=bookworm\nID=debian\n'
message='wasm-zlib: needs VERSION_CODENAME in /etc/os-release and a Debian mirror for it in /etc/apt/sources.list or /etc/apt/sources.list.d, to fetch the zlib source package'

# a deb822 file as Debian 12's installer writes it, security stanza and all
layout deb822 sources.list.d/debian.sources 'Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg'
check deb822 "$bookworm" 'Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg'

# one line, as debootstrap writes it
layout debootstrap sources.list 'deb http://deb.debian.org/debian bookworm main'
check debootstrap "$bookworm" 'Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main'

# one-line entries with options, the security one first, a comment, a
# .list file beside
layout options sources.list '# deb http://old.example/debian bookworm main
deb [arch=amd64] http://security.debian.org/debian-security bookworm-security main
deb [arch=amd64 signed-by=/etc/apt/keyrings/mirror.gpg] http://mirror.example/debian bookworm main contrib'
layout options sources.list.d/extra.list 'deb http://other.example/debian bookworm main'
check options "$bookworm" 'Types: deb-src
URIs: http://mirror.example/debian
Suites: bookworm
Components: main
Signed-By: /etc/apt/keyrings/mirror.gpg'

# a disabled stanza is passed over; a key given inline keeps its lines
key='Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
 -----END PGP PUBLIC KEY BLOCK-----'
layout inline sources.list.d/debian.sources "Types: deb
URIs: http://disabled.example/debian
Suites: bookworm
Components: main
Enabled: no

Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
$key"
check inline "$bookworm" "Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
$key"

# the next release, named by the system; sources that say "stable", after
# the installation disc
layout next sources.list 'deb cdrom:[Debian GNU/Linux 13.0.0 _Trixie_ - Official amd64 DVD Binary-1]/ trixie main
deb http://deb.debian.org/debian stable main'
check next $'VERSION_CODENAME=trixie\n' 'Types: deb-src
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main'

# what it cannot work with: no release name, no sources
layout nameless sources.list 'deb http://deb.debian.org/debian bookworm main'
check nameless $'ID=debian\n' "$message"
layout empty sources.list.d/debian.sources ''
check empty "$bookworm" "$message"

((failures == 0)) && echo "all layouts give the expected entry"
exit $((failures > 0))
