#!/usr/bin/env bash
# Runs the whole test suite: the Windows cross builds (the end-to-end suite
# and the portable unit tests on one of them under Wine), the Linux build
# with warnings as errors and every test, the benchmarks at a small size,
# and the same tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer and, built by clang with its thread-safety
# analysis, under ThreadSanitizer, and the fuzzers for a short time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
here=$PWD

# Each stage says when it starts, in seconds since the suite began.
stage() { echo "== $* (at ${SECONDS} s)"; }

scripts/install-deps.sh windows

stage "Formatting (clang-format, .clang-format)"
find src tests bench \( -name '*.cc' -o -name '*.h' \) -print0 | xargs -0 clang-format --dry-run -Werror
echo "every source file is formatted"

stage "Windows cross builds"
for arch in i686 x86_64; do
  # With the unit tests that need no real file system, run under Wine below.
  cmake -S . -B "build-win-$arch" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw.cmake -DUNCLASH_MINGW_ARCH="$arch" \
    -DCMAKE_BUILD_TYPE=Release -DUNCLASH_TESTS=ON -DUNCLASH_WERROR=ON > /dev/null
  cmake --build "build-win-$arch" -j"$jobs"
done
# The 32-bit build is a PE32 console program for Intel 80386.
headers=$(i686-w64-mingw32-objdump -f -p build-win-i686/unclash.exe)
grep -q 'file format pei-i386' <<< "$headers"
grep -q 'Subsystem.*(Windows CUI)' <<< "$headers"
grep -q 'large address aware' <<< "$headers"
grep -q 'longPathAware' build-win-i686/unclash.exe
echo "build-win-i686/unclash.exe: PE32 console executable, Intel 80386, large address aware, manifest"
scripts/windows-tests.sh prefixes
export WINEPREFIX="$here/build-wine/win64" WINEDEBUG=-all
wineserver -p  # one server for every run of the suite
trap 'wineserver -k 2> /dev/null || true' EXIT

# The Windows end-to-end suite runs on the PE32 itself where the kernel runs
# 32-bit code natively (the prefix has its 32-bit half then), else on the
# 64-bit build; qemu-user emulation is far too slow for the whole suite.
if /usr/lib/wine/wine --version > /dev/null 2>&1 &&
   ! grep -qs '^enabled' /proc/sys/fs/binfmt_misc/qemu-i386; then
  windows_exe=$here/build-win-i686/unclash.exe
  windows_runner=/usr/lib/wine/wine
  echo "(the Windows end-to-end suite and unit tests run on the PE32 build, build-win-i686, under 32-bit Wine)"
else
  windows_exe=$here/build-win-x86_64/unclash.exe
  windows_runner=/usr/lib/wine/wine64
  echo "(this kernel runs no 32-bit code natively: the Windows end-to-end suite and unit tests" \
    "run on the 64-bit build, build-win-x86_64, under 64-bit Wine)"
fi

stage "Linux build, warnings as errors"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DUNCLASH_WERROR=ON -DUNCLASH_BENCHMARKS=ON \
  -DUNCLASH_WINDOWS_EXE="$windows_exe" \
  -DUNCLASH_WINDOWS_RUNNER="$windows_runner" -DUNCLASH_WINEPREFIX="$WINEPREFIX" > /dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
grep -h '^SKIPPED' build/Testing/Temporary/LastTest.log || true

stage "Manual page, install, packages"
# The manual page renders without a warning.
warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l build/unclash.1 2>&1 > /dev/null)
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
echo "unclash.1: no warnings"
scratch=$(mktemp -d)
DESTDIR="$scratch/install" cmake --install build > /dev/null
(cd "$scratch/install" && find . -type f -o -type l | sort)
(cd build && cpack -G DEB > cpack.log 2>&1) || { cat build/cpack.log; exit 1; }
deb=$(ls build/unclash_*.deb)
dpkg-deb -c "$deb"
# lintian as root warns that it is root; errors and warnings fail the check.
lintian --fail-on error,warning -I --pedantic "$deb" 2> /dev/null
# The licence travels with the package, and each program has its own line
# in the manual's NAME section, for whatis.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/unclash/copyright | grep -q '^License: Expat'
[ "$(lexgrog build/unclash.1 | wc -l)" = 3 ]
lexgrog build/unclash.1 | grep -q '"unclash-preview - show what unclash would rename, changing nothing"' 
# The package, unpacked in a scratch root, runs.
dpkg-deb -x "$deb" "$scratch/root"
mkdir -p "$scratch/tree/d" && touch "$scratch/tree/a" "$scratch/tree/d/a"
"$scratch/root/usr/bin/unclash-preview" "$scratch/tree"
"$scratch/root/usr/bin/unclash" "$scratch/tree" > "$scratch/report"
[ -e "$scratch/tree/d/a_n0" ]
"$scratch/root/usr/bin/unclash-undo" "$scratch/tree" "$scratch/report"
[ -e "$scratch/tree/d/a" ]
(cd build-win-i686 && cpack -G ZIP > cpack.log 2>&1) || { cat build-win-i686/cpack.log; exit 1; }
zip=$(ls build-win-i686/unclash-*-windows-i686.zip)
unzip -l "$zip"
[ "$(unzip -Z1 "$zip" | sort | tr '\n' ' ')" = \
  "LICENSE.txt MANUAL.txt README.txt unclash-preview.exe unclash-undo.exe unclash.exe " ]
for text in README.txt MANUAL.txt LICENSE.txt; do
  # Every line ends in CR LF.
  [ "$(unzip -p "$zip" "$text" | grep -c $'\r$')" = "$(unzip -p "$zip" "$text" | wc -l)" ]
done
# The README tells a Windows user how to run the tools and read the outcome,
# and what a Windows user meets: a report PowerShell 5.1 would write as
# UTF-16, "D:" as the root, the report outside the folder and one per run,
# a file in use, cmd's quoting trap, the walk's order, a UTF-8 report under
# another code page, a renamed file found again.
for said in 'unclash-preview.exe C:' 'PowerShell' 'Double-clicking' '%ERRORLEVEL%' \
  '$LASTEXITCODE' '32-bit programs' 'MIT (Expat)' 'MANUAL.txt' 'unclash-undo.exe C:' \
  'PowerShell 5.1' 'UTF-16' 'cmd /c "unclash.exe D:\x > ' \
  "Start-Process -FilePath unclash.exe -ArgumentList 'D:\\x' -RedirectStandardOutput " \
  '-NoNewWindow -Wait' 'PowerShell 7.4 and later' 'D: alone is the root of drive D' 'dir D:' \
  'D:.' 'outside the folder' 'one file per run' 'another program has open' \
  'close the program first' '"D:\My Photos\" reaches the program as D:\My Photos"' \
  'code points' 'Explorer' 'photo10.jpg before photo2.jpg' 'decides which copy' \
  'The report is UTF-8' 'code page 437' 'chcp 65001' 'Notepad' 'dir /s /b D:\x\'; do
  unzip -p "$zip" README.txt | grep -qF -- "$said" || { echo "README.txt does not say $said"; exit 1; }
done
# MANUAL.txt is the manual in its Windows words: no command of Linux's, no
# rename fallback that the Windows build never takes; the Linux manual page,
# from the same source, keeps them.
manual=$(unzip -p "$zip" MANUAL.txt)
grep -q 'EXIT STATUS' <<< "$manual"
for said in 'unclash.exe D:' '%ERRORLEVEL%' 'MoveFileW' '255 UTF-16 units' 'chcp 65001'; do
  grep -qF -- "$said" <<< "$manual" || { echo "MANUAL.txt does not say $said"; exit 1; }
done
linux_manual=$(MANWIDTH=80 man -E UTF-8 -l build/unclash.1 2> /dev/null)
for word in tee less PIPESTATUS bash placeholder FIFOs fusefat; do
  ! grep -qw -- "$word" <<< "$manual" || { echo "MANUAL.txt speaks of $word"; exit 1; }
done
for said in '~/' 'links the file' 'rename(2)' 'find(1)' 'RENAME_NOREPLACE'; do
  ! grep -qF -- "$said" <<< "$manual" || { echo "MANUAL.txt speaks of $said"; exit 1; }
done
for said in 'tee report.txt' '| less' 'PIPESTATUS' '~/photos' 'links the file'; do
  grep -qF -- "$said" <<< "$linux_manual" || { echo "unclash.1 does not say $said"; exit 1; }
done
echo "$zip: unclash.exe, unclash-preview.exe, unclash-undo.exe, README.txt, MANUAL.txt, LICENSE.txt (CR LF)"
rm -rf "$scratch"

stage "Benchmarks, small size (a smoke test: no times are checked)"
python3 bench/compare.py --unclash build/unclash --floor build/bench/floor \
  --serial build/bench/unclash_serial --runs 1 --files 20000 --dirs 200 --flat 20000 --same 2000 \
  --reprocessed 2000 --trees unique,colliding,same,reprocessed,flat,memory,undo --memory-files 40000 \
  --memory-dirs 400 --work "$(mktemp -d)/trees"
build/bench/registry_benchmark --benchmark_min_time=0.01
# Through slowfs, a FUSE mount that waits on every round trip like a network
# share: a smoke test of the round-trip counts, no times checked.
if [ "$(id -u)" -eq 0 ] && [ -c /dev/fuse ] && [ -x build/bench/slowfs ]; then
  python3 bench/compare.py --unclash build/unclash --floor build/bench/floor --trees none \
    --slowfs 200 --slowfs-files 2000 --slowfs-dirs 200 --runs 1 --work "$(mktemp -d)/trees"
  stage "Runs killed on a slow mount, then undone"
  python3 tests/slow/killed_runs_undone.py --unclash build/unclash --undo build/unclash-undo \
    --slowfs build/bench/slowfs
else
  echo "SKIPPED (slowfs): needs root, /dev/fuse and build/bench/slowfs (libfuse3-dev)"
fi

stage "Fuzzers (libFuzzer, ASan + UBSan), 20 seconds each"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUNCLASH_FUZZ=ON \
  -DUNCLASH_SANITIZE=ON -DUNCLASH_TESTS=OFF -DUNCLASH_WERROR=ON > /dev/null
cmake --build build-fuzz -j"$jobs"
for fuzzer in fuzz_unique_name fuzz_walk; do
  corpus=$(mktemp -d)
  build-fuzz/tests/$fuzzer -max_total_time=20 -print_final_stats=1 "$corpus" 2>&1 |
    grep -E 'stat::number_of_executed_units|Done|ERROR|SUMMARY'
  rm -rf "$corpus"
done

stage "Sanitizer build (ASan + UBSan)"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DUNCLASH_WERROR=ON -DUNCLASH_SANITIZE=ON > /dev/null
cmake --build build-sanitize -j"$jobs"
ctest --test-dir build-sanitize --output-on-failure -j"$jobs"
grep -h '^SKIPPED' build-sanitize/Testing/Temporary/LastTest.log || true

stage "ThreadSanitizer build by clang, with its thread-safety analysis (the listings read ahead)"
CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUNCLASH_WERROR=ON \
  -DUNCLASH_SANITIZE_THREAD=ON > /dev/null
cmake --build build-tsan -j"$jobs"
# The FUSE mounts add nothing here that the suite on this disk does not.
ctest --test-dir build-tsan --output-on-failure -j"$jobs" -E '^fuse\.'
grep -h '^SKIPPED' build-tsan/Testing/Temporary/LastTest.log || true
echo "== All stages passed in ${SECONDS} s"
