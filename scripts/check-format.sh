#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from what clang-format makes of it
# with the repository's .clang-format. Fix with: clang-format-14 -i <file>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
format=${CLANG_FORMAT:-clang-format-14}
cd "$root"
git ls-files -z -- '*.c' '*.cpp' '*.h' | xargs -0 -r "$format" --dry-run -Werror
echo "every tracked source is formatted"
