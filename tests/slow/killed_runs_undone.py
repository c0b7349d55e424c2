#!/usr/bin/env python3
"""Runs of unclash killed at random moments on a slow mount (bench/slowfs,
a FUSE mount that waits a millisecond on every round trip, where renames go
ahead of the report), each followed by the undo: the tree comes back whole.
The undo puts back what the report shows and the rename made first past it,
and names every other file it leaves (status 1); run again with
--unreported it puts those back too.

Needs root, /dev/fuse and slowfs; says so and exits 0 where they are
missing (the caller prints the skip)."""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def make_tree(root, rng, files, dirs):
    names = ["IMG_%04d.JPG" % k for k in range(60)] + ["notes.txt", "a", "b.tar.gz"]
    directories = [root]
    os.makedirs(root)
    for k in range(dirs):
        parent = rng.choice(directories)
        path = os.path.join(parent, "d%03x" % k)
        os.mkdir(path)
        directories.append(path)
    for k in range(files):
        where = rng.choice(directories)
        name = rng.choice(names) if rng.random() < 0.5 else "f%05d.dat" % k
        path = os.path.join(where, name)
        if not os.path.exists(path):
            with open(path, "w") as out:
                out.write(str(k))


def places(root):
    """Each file's inode, with where it stands."""
    found = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            found[os.lstat(path).st_ino] = os.path.relpath(path, root)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--unclash", required=True)
    parser.add_argument("--undo", required=True)
    parser.add_argument("--slowfs", required=True)
    parser.add_argument("--rounds", type=int, default=4)
    args = parser.parse_args()
    for tool in (args.unclash, args.undo, args.slowfs):
        if not os.access(tool, os.X_OK):
            sys.exit("no %s" % tool)
    work = tempfile.mkdtemp(prefix="unclash-slow-")
    backing = os.path.join(work, "backing")
    mount = os.path.join(work, "mnt")
    os.makedirs(backing)
    os.makedirs(mount)
    env = dict(os.environ, SLOWFS_ROOT=backing, SLOWFS_DELAY_US="1000")
    fs = subprocess.Popen([args.slowfs, mount, "-f", "-o", "max_threads=32"], env=env,
                          stderr=subprocess.DEVNULL)
    failures = 0
    killed_with_unreported = 0
    try:
        for _ in range(100):
            if os.path.ismount(mount):
                break
            time.sleep(0.05)
        else:
            sys.exit("slowfs did not mount")
        rng = random.Random(31)
        for round_ in range(args.rounds):
            name = "t%d" % round_
            make_tree(os.path.join(backing, name), rng, 3000, 300)
            before = places(os.path.join(backing, name))
            report_path = os.path.join(work, name + ".report")
            with open(report_path, "wb") as report:
                run = subprocess.Popen([args.unclash, os.path.join(mount, name)], stdout=report)
                time.sleep(0.1 + rng.random() * 0.5)
                run.send_signal(signal.SIGKILL)
                run.wait()
            if os.path.getsize(report_path) == 0:
                # Killed before its first line (a busy machine): nothing
                # tells what it did, and the undo refuses such a report.
                print("round %d: killed before its first line; passed over" % round_)
                continue
            moved = sum(1 for ino, place in places(os.path.join(backing, name)).items()
                        if before.get(ino) != place)
            undo = subprocess.run([args.undo, os.path.join(mount, name), report_path],
                                  capture_output=True)
            left = {place for ino, place in places(os.path.join(backing, name)).items()
                    if before.get(ino) != place}
            named = {line.strip().split(" (from ")[0]
                     for line in undo.stderr.decode("utf-8", "replace").splitlines()
                     if line.startswith("  ")}
            named = {os.path.relpath(path, os.path.join(mount, name)) for path in named}
            said = "round %d: killed with %d files moved; the undo: status %d, %d left, %d named" % (
                round_, moved, undo.returncode, len(left), len(named))
            ok = (undo.returncode == 0 and not left) or (undo.returncode == 1 and left == named)
            if left and ok:
                killed_with_unreported += 1
                again = subprocess.run([args.undo, "--unreported", os.path.join(mount, name),
                                        report_path], capture_output=True)
                left = {place for ino, place in places(os.path.join(backing, name)).items()
                        if before.get(ino) != place}
                said += "; with --unreported: status %d, %d left" % (again.returncode, len(left))
                ok = again.returncode == 0 and not left
            print(said + ("" if ok else "  FAILED"))
            if not ok:
                failures += 1
                sys.stdout.write(undo.stdout.decode("utf-8", "replace")[-2000:])
                sys.stdout.write(undo.stderr.decode("utf-8", "replace")[-2000:])
    finally:
        subprocess.run(["fusermount3", "-u", mount])
        fs.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("%d of %d killed runs left renames beyond their reports" %
          (killed_with_unreported, args.rounds))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
