#!/usr/bin/env bash
# Runs the end-to-end suite on a FUSE file system that refuses atomic
# no-replace renames, so that the rename fallback is used for real:
#   scripts/fuse-tests.sh exfat   E2E_TESTS   an exFAT image, loop device, exfat-fuse
#   scripts/fuse-tests.sh bindfs  E2E_TESTS   a bindfs mount of a temporary directory
#   scripts/fuse-tests.sh bindfs-deny E2E_TESTS  the same, refusing every change of mode or owner
#   scripts/fuse-tests.sh ntfs3g  E2E_TESTS   an NTFS image, ntfs-3g
#   scripts/fuse-tests.sh fuse2fs E2E_TESTS   an ext4 image, fuse2fs
#   scripts/fuse-tests.sh fusefat E2E_TESTS   a FAT32 image, fusefat
#   scripts/fuse-tests.sh sshfs   E2E_TESTS   sshfs to a private sshd on 127.0.0.1
# Besides the suite's own checks, the runs of CompleteRunsLeaveOnlyTheirFiles
# show that a complete run leaves no file it did not rename (placeholders,
# .fuse_hidden files, strays).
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
sshd=""
cleanup() {
  if mountpoint -q "$mountpoint"; then
    fusermount -u "$mountpoint" 2> /dev/null || fusermount3 -u "$mountpoint" 2> /dev/null ||
      umount -l "$mountpoint" || true
  fi
  if [ -n "$loop" ]; then losetup -d "$loop" || true; fi
  if [ -n "$sshd" ]; then kill "$sshd" 2> /dev/null || true; fi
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
  bindfs-deny)
    # A mount that refuses every change of mode and owner, as shares often
    # do: renames are all a run asks of it.
    command -v bindfs > /dev/null || skip "bindfs is not installed"
    mkdir "$work/source"
    chmod 755 "$work" "$work/source"
    bindfs --chmod-deny --chown-deny --chgrp-deny "$work/source" "$mountpoint" 2> /dev/null ||
      skip "bindfs could not mount"
    filter='EndToEndTest.CompleteRunsLeaveOnlyTheirFiles'
    filter+=':EndToEndTest.PreviewTellsWhatTheRunDoesAndTouchesNothing'
    filter+=':EndToEndTest.UndoPutsARunBackFromItsReport'
    ;;
  ntfs3g)
    command -v ntfs-3g > /dev/null && command -v mkntfs > /dev/null || skip "ntfs-3g is not installed"
    truncate -s 256M "$work/image"
    mkntfs -qFf "$work/image" > /dev/null 2>&1
    ntfs-3g "$work/image" "$mountpoint" 2> /dev/null || skip "ntfs-3g could not mount"
    # NTFS keeps no owners or modes here and no control characters in names;
    # ntfs-3g resolves whole paths on every call, so that the tree of
    # thousands of levels would take many minutes to make.
    filter='-EndToEndTest.NamesArePrintedAsTheyAre:EndToEndTest.PermissionsRefusedAreFailures'
    filter+=':EndToEndTest.RunningOutOfMemoryFailsTheRunCleanly'
    filter+=':EndToEndTest.TreeThousandsOfLevelsDeepUnderTightLimits'
    ;;
  fuse2fs)
    command -v fuse2fs > /dev/null || skip "fuse2fs is not installed"
    truncate -s 256M "$work/image"
    mkfs.ext4 -qF "$work/image"
    fuse2fs "$work/image" "$mountpoint" -o rw > /dev/null 2>&1 || skip "fuse2fs could not mount"
    # fuse2fs checks no permissions of its own for root; deep trees as above.
    filter='-EndToEndTest.PermissionsRefusedAreFailures'
    filter+=':EndToEndTest.RunningOutOfMemoryFailsTheRunCleanly'
    filter+=':EndToEndTest.TreeThousandsOfLevelsDeepUnderTightLimits'
    ;;
  fusefat)
    command -v fusefat > /dev/null && command -v mkfs.vfat > /dev/null ||
      skip "fusefat or dosfstools is not installed"
    truncate -s 256M "$work/image"
    mkfs.vfat -F 32 "$work/image" > /dev/null
    fusefat -o rw+ "$work/image" "$mountpoint" > /dev/null 2>&1 || skip "fusefat could not mount"
    # fusefat holds ASCII names only, no owners, modes or links; and a
    # rename of its own fails now and then where the directory grows, and
    # then deletes the file (what mv meets too): the long names make that
    # happen.
    filter='-EndToEndTest.NamesArePrintedAsTheyAre:EndToEndTest.PermissionsRefusedAreFailures'
    filter+=':EndToEndTest.NamesOfEveryScriptAndTrailingDotsAreRenamedExactly'
    filter+=':EndToEndTest.UndoPutsARunBackFromItsReport'
    filter+=':EndToEndTest.PreviewTellsWhatTheRunDoesAndTouchesNothing'
    filter+=':EndToEndTest.RunningOutOfMemoryFailsTheRunCleanly'
    filter+=':EndToEndTest.TreeThousandsOfLevelsDeepUnderTightLimits'
    filter+=':EndToEndTest.CompleteRunsWithLongNamesLeaveOnlyTheirFiles'
    ;;
  sshfs)
    command -v sshfs > /dev/null && [ -x /usr/sbin/sshd ] || skip "sshfs or openssh-server is not installed"
    # A private sshd on 127.0.0.1, key authentication for root only.
    ssh=$work/ssh
    mkdir -m 700 "$ssh" "$work/source"
    ssh-keygen -q -t ed25519 -N '' -f "$ssh/id"
    ssh-keygen -q -t ed25519 -N '' -f "$ssh/host"
    cp "$ssh/id.pub" "$ssh/authorized_keys"
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat > "$ssh/sshd_config" << CONF
ListenAddress 127.0.0.1
Port $port
HostKey $ssh/host
PidFile $ssh/sshd.pid
AuthorizedKeysFile $ssh/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
StrictModes no
Subsystem sftp internal-sftp
CONF
    mkdir -p /run/sshd
    /usr/sbin/sshd -f "$ssh/sshd_config" -E "$ssh/sshd.log" || skip "sshd could not start"
    for _ in $(seq 50); do [ -s "$ssh/sshd.pid" ] && break; sleep 0.1; done
    sshd=$(cat "$ssh/sshd.pid" 2> /dev/null || true)
    sshfs -p "$port" -o "IdentityFile=$ssh/id,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null" \
      "root@127.0.0.1:$work/source" "$mountpoint" 2> /dev/null || skip "sshfs could not mount"
    # The files belong to the server's user; deep trees as above.
    filter='-EndToEndTest.PermissionsRefusedAreFailures'
    filter+=':EndToEndTest.RunningOutOfMemoryFailsTheRunCleanly'
    filter+=':EndToEndTest.TreeThousandsOfLevelsDeepUnderTightLimits'
    ;;
  *)
    echo "usage: scripts/fuse-tests.sh exfat|bindfs|bindfs-deny|ntfs3g|fuse2fs|fusefat|sshfs E2E_TESTS" >&2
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
# The sweep of failing allocations tells nothing of the file system but
# that the listers meet a FUSE mount's delays: it runs on bindfs alone,
# where it is quickest.
[ "$kind" = bindfs ] || [ "${filter:0:1}" != - ] ||
  filter+=':EndToEndTest.AllocationsThatFailOffTheWalksThreadChangeNothing'
# The undo of a long report tells nothing of the file system, and its tree
# of 40,000 files is slow to make on one: it runs on the local disk alone.
[ "${filter:0:1}" != - ] || filter+=':EndToEndTest.UndoOfALongReportReadAPieceAtATime'
echo "$kind mounted at $mountpoint; RENAME_NOREPLACE refused there, the fallback runs"
TMPDIR=$mountpoint "$tests" --gtest_filter="$filter"
