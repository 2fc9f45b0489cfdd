#!/usr/bin/env bash
# Refuses an include that points down the layers. The folders of src/ are
# layers, listed here from the ground up; a file may include its own folder and
# the folders before it, never one after it. The libraries below controls/ must
# not include QtWidgets either. Exit 1 with one line per offending include.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
layers=(text token platform cert monitor controls pages app tools)
widgetless=(text token platform cert monitor)

rank() {
    local i
    for i in "${!layers[@]}"; do
        [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }
    done
    echo -1
}

status=0
cd "$root/src"
while IFS= read -r -d '' file; do
    folder=${file%%/*}
    own=$(rank "$folder")
    if [ "$own" -lt 0 ]; then
        echo "$file: folder '$folder' is not a known layer" >&2
        status=1
        continue
    fi
    while IFS=: read -r line target; do
        dir=${target%%/*}
        [ "$dir" = "$target" ] && continue # a file of the same folder, by bare name
        other=$(rank "$dir")
        [ "$other" -lt 0 ] && continue # not one of ours (a system or Qt header)
        if [ "$other" -gt "$own" ]; then
            echo "src/$file:$line: $folder/ includes $target, a layer above it points down" >&2
            status=1
        fi
    done < <(grep -n -o '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*"' "$file" |
             sed -E 's/^([0-9]+):.*"([^"]*)"/\1:\2/')
    for w in "${widgetless[@]}"; do
        if [ "$folder" = "$w" ] &&
           grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](QtWidgets/|Q(Widget|Dialog|MessageBox|Application|Label|PushButton|SystemTrayIcon|Menu)\b)' "$file" >&2; then
            echo "src/$file: $folder/ has no widgets, but includes a QtWidgets header" >&2
            status=1
        fi
    done
done < <(find . \( -name '*.h' -o -name '*.cpp' \) -printf '%P\0')
[ $status -eq 0 ] && echo "layers: every include points up"
exit $status
