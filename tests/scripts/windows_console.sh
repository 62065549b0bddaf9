#!/usr/bin/env bash
# The Windows build on a console: Wine, run on a pseudo-terminal, gives the
# program a console whose code page is 437, as a Windows console in much
# of the world has. What girconv writes there must show every character of
# a name, on standard error and on standard output:
#   windows_console.sh WINE GIRCONV.EXE SAMPLE WORK-DIR
# Exit status 77: nothing to try (no script(1) for the pseudo-terminal).
set -euo pipefail
wine=$1 tool=$2 sample=$3 work=$4
command -v script >/dev/null || { echo "skipped: script(1) is missing"; exit 77; }
rm -rf "$work"
mkdir -p "$work"
cd "$work"
name='日本 ☃.giz'
cp "$sample" "$name"
# Wine writes the console to the terminal in the locale's encoding
export LC_ALL=C.UTF-8 LANG=C.UTF-8
on_console() { # on_console ARG...: what the program shows on the terminal
    local command
    command=$(printf '%q ' "$wine" "$tool" "$@")
    timeout 120 script -qec "$command" /dev/null | tr -d '\r' | sed 's/\x1b\[[?0-9;]*[a-zA-Z]//g'
}
fail=0
expect() { # expect WHAT TEXT SHOWN
    if ! grep -qF -- "$2" <<<"$3"; then
        echo "$1: the console does not show '$2'; it shows:" >&2
        echo "$3" >&2
        fail=1
    fi
}
shown=$(on_console "missing ☃.gir" || true)
expect "a message on standard error" "girconv: missing ☃.gir: cannot open: No such file or directory" "$shown"
shown=$(on_console -i "$name" "$name" || true)
expect "--info on standard output" "recording: $name" "$shown"
expect "--info on standard output" "frames-present: 600" "$shown"
shown=$(on_console -v -o "雪" "$name" || true)
expect "-v on standard error" "girconv: $name: 雪.gmv, 600 frames, save state" "$shown"
((fail == 0)) && echo "the console shows every name"
exit "$fail"
