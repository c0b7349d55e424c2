#!/usr/bin/env bash
# Runs the end-to-end suite on a FUSE file system that refuses atomic
# no-replace renames, so that the rename fallback is used for real:
#   scripts/fuse-tests.sh exfat  E2E_TESTS   an exFAT image, loop device, exfat-fuse
#   scripts/fuse-tests.sh bindfs E2E_TESTS   a bindfs mount of a temporary directory
# E2E_TESTS is the end-to-end test executable; every case runs but the one
# about memory, which makes large trees and tells nothing of the file system. Exits 77 (CTest's "skipped")
# with the reason when the machine cannot mount.
set -euo pipefail
kind=$1
tests=$2
skip() { echo "SKIPPED ($kind): $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "needs root to mount"
[ -c /dev/fuse ] || skip "no /dev/fuse on this machine"
work=$(mktemp -d /tmp/unclash-fuse-XXXXXX)
mountpoint=$work/mnt
mkdir "$mountpoint"
loop=""
cleanup() {
  if mountpoint -q "$mountpoint"; then
    fusermount -u "$mountpoint" 2> /dev/null || umount -l "$mountpoint" || true
  fi
  if [ -n "$loop" ]; then losetup -d "$loop" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

case "$kind" in
  exfat)
    command -v mount.exfat-fuse > /dev/null && command -v mkfs.exfat > /dev/null ||
      skip "exfat-fuse or exfatprogs is not installed"
    truncate -s 256M "$work/image"
    mkfs.exfat "$work/image" > /dev/null
    loop=$(losetup -f --show "$work/image" 2> /dev/null) || skip "no loop device to be had"
    mount.exfat-fuse "$loop" "$mountpoint" > /dev/null 2>&1 || skip "exfat-fuse could not mount"
    # exFAT holds no links, FIFOs, owners or control characters in names
    # (the preview's random trees hold links).
    filter='-EndToEndTest.NamesArePrintedAsTheyAre:EndToEndTest.PermissionsRefusedAreFailures'
    filter+=':EndToEndTest.RunningOutOfMemoryFailsTheRunCleanly'
    filter+=':EndToEndTest.PreviewTellsWhatTheRunDoesAndTouchesNothing'
    ;;
  bindfs)
    command -v bindfs > /dev/null || skip "bindfs is not installed"
    mkdir "$work/source"
    chmod 755 "$work" "$work/source"
    bindfs "$work/source" "$mountpoint" 2> /dev/null || skip "bindfs could not mount"
    filter='-EndToEndTest.RunningOutOfMemoryFailsTheRunCleanly'
    ;;
  *)
    echo "usage: scripts/fuse-tests.sh exfat|bindfs E2E_TESTS" >&2
    exit 2
    ;;
esac

# The fallback is only reached where the flag is refused: make sure it is.
python3 - "$mountpoint" << 'PY' || skip "this $kind mount takes RENAME_NOREPLACE: the fallback would not run"
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b = os.path.join(sys.argv[1], "probe-a"), os.path.join(sys.argv[1], "probe-b")
os.close(os.open(a, os.O_CREAT | os.O_WRONLY))
refused = libc.renameat2(-100, a.encode(), -100, b.encode(), 1) != 0 and ctypes.get_errno() == 22
for p in (a, b):
    if os.path.exists(p):
        os.unlink(p)
sys.exit(0 if refused else 1)
PY
echo "$kind mounted at $mountpoint; RENAME_NOREPLACE refused there, the fallback runs"
TMPDIR=$mountpoint "$tests" --gtest_filter="$filter"
