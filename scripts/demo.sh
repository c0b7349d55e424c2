#!/usr/bin/env bash
# Builds unclash alone (a compiler and CMake are all it needs) and runs it on
# a small demo tree made in a temporary directory: the tree before, what
# unclash-preview says a run would do, the run, the tree after, and
# unclash-undo putting the run back from its report.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh tool
cmake -S . -B build-tool -DCMAKE_BUILD_TYPE=Release -DUNCLASH_TESTS=OFF > /dev/null
cmake --build build-tool -j"$(nproc)" > /dev/null

demo=$(mktemp -d /tmp/unclash-demo-XXXXXX)
mkdir -p "$demo/photos/2023" "$demo/photos/2024" "$demo/notes"
touch "$demo/README" "$demo/photos/2023/IMG_0001.jpg" "$demo/photos/2023/IMG_0002.jpg" \
      "$demo/photos/2024/IMG_0001.jpg" "$demo/photos/2024/IMG_0002.jpg" \
      "$demo/notes/README" "$demo/notes/todo.txt" "$demo/photos/todo.txt"
echo "Demo tree $demo before:"
(cd "$demo" && find . -type f | sort)
echo
echo "\$ build-tool/unclash-preview $demo"
build-tool/unclash-preview "$demo" || true
report=$(mktemp /tmp/unclash-report-XXXXXX)
echo "\$ build-tool/unclash $demo | tee report.txt"
status=0
build-tool/unclash "$demo" > "$report" || status=$?
cat "$report"
echo "(exit status $status)"
echo "After:"
(cd "$demo" && find . -type f | sort)
echo
echo "Changed your mind? \$ build-tool/unclash-undo $demo report.txt"
build-tool/unclash-undo "$demo" "$report" || true
echo "Back as it was:"
(cd "$demo" && find . -type f | sort)
rm -rf "$demo" "$report"
