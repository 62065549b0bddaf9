#!/usr/bin/env bash
# The rooms of src/ include only the rooms below them, as the README's
# layout says: prints each include that breaks the rules, and fails on any.
set -euo pipefail
cd "${1:-$(dirname "$0")/../..}/src"

# what each room may include besides itself
declare -A allowed=(
    [platform]=""
    [report]=""
    [pads]="platform report"
    [gir]="pads platform report"
    [gmv]="pads platform report"
    [output]="platform report"
    [run]="pads gir gmv output platform report"
    [cli]="run pads gir gmv output platform report"
)
broken=0
checked=0
for file in */*; do
    room=${file%%/*}
    [[ -v allowed[$room] ]] || { echo "$file: in a room the rules do not know" >&2; broken=1; continue; }
    while IFS= read -r included; do
        checked=$((checked + 1))
        other=${included%%/*}
        [[ $other == "$room" || " ${allowed[$room]} " == *" $other "* ]] && continue
        echo "$file includes $included: $room/ may not include $other/" >&2
        broken=1
    done < <(sed -n 's/^#include "\([a-z_]*\/[^"]*\)".*/\1/p' "$file")
done
((checked > 0)) || { echo "no include of one room by another was found" >&2; exit 1; }
((broken == 0)) || exit 1
echo "the $checked includes between files of src/ keep the rooms' rules"
