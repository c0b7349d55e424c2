#!/usr/bin/env python3
"""Times unclash against the system-call floor of the same walk.

Builds the trees (empty files), then for each one alternates runs of
unclash, the floor program (bench/floor.cc: getdents64 on every directory,
with -r one renameat2 per file) and `find DIR -type f`, and prints medians,
the ratios the project aims for, and unclash's peak memory. Every run that
renames gets a fresh hard-linked copy of its tree (cp -al), made outside
the timed region.

  bench/compare.py --unclash build/unclash --floor build/bench/floor \\
      [--serial build/bench/unclash_serial] [--cold] [--trees unique,flat,memory,...]
      [--files 1000000 --dirs 10000 --flat 1000000 --same 50000 --reprocessed 20000
       --memory-files 5000000 --memory-dirs 50000 --runs 3]

--serial times the tool built without listings read ahead beside it;
--cold drops the caches before every timed run (root only; it says so and
stops where it cannot); the memory row (not measured unless asked for)
gives the peak memory per file of a large tree.
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import time

STEMS = ["IMG_", "DSC", "doc-", "file", "Report_", "scan", "track", "notes.v", "x"]
EXTS = [".txt", ".jpg", ".JPG", ".dat", ".log", ".tar.gz", "", ".c", ".h", ".md", "."]


def touch_all(directory, names):
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for name in names:
            os.close(os.open(name, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644, dir_fd=fd))
    finally:
        os.close(fd)


def random_tree(root, files, dirs, collide, seed=1, depth=4):
    """`dirs` directories below root; `files` files spread over all of them,
    round(collide * files) of which repeat a name from another directory."""
    rng = random.Random(seed)
    rel, level, parents = [""], [0], [0]
    for i in range(1, dirs + 1):
        parent = parents[rng.randrange(len(parents))]
        rel.append(os.path.join(rel[parent], "d%x" % i))
        level.append(level[parent] + 1)
        if level[-1] < depth:
            parents.append(i)
    colliders = round(collide * files)
    unique = files - colliders
    names = ["%s%x%s" % (rng.choice(STEMS), i, rng.choice(EXTS)) for i in range(unique)]
    per_dir = [[] for _ in rel]
    home = []
    for name in names:
        d = rng.randrange(len(rel))
        home.append(d)
        per_dir[d].append(name)
    taken = [set(p) for p in per_dir]
    for _ in range(colliders):
        while True:
            donor = rng.randrange(unique)
            d = rng.randrange(len(rel))
            if d != home[donor] and names[donor] not in taken[d]:
                break
        per_dir[d].append(names[donor])
        taken[d].add(names[donor])
    os.makedirs(root)
    for r in rel[1:]:
        os.mkdir(os.path.join(root, r))
    for r, batch in zip(rel, per_dir):
        touch_all(os.path.join(root, r), batch)


def flat_tree(root, files, seed=1):
    rng = random.Random(seed)
    os.makedirs(root)
    touch_all(root, ["%s%x%s" % (rng.choice(STEMS), i, rng.choice(EXTS)) for i in range(files)])


def reprocessed_tree(root, count, names):
    """`count` directories each holding `names` (copies of a folder that a
    run already processed), in groups of about sqrt(count)."""
    fan = max(1, int(count ** 0.5))
    os.makedirs(root)
    for i in range(count):
        group = os.path.join(root, "g%04x" % (i // fan))
        if i % fan == 0:
            os.mkdir(group)
        leaf = os.path.join(group, "d%04x" % (i % fan))
        os.mkdir(leaf)
        touch_all(leaf, names)


def same_name_tree(root, count):
    """`count` directories each holding "a.txt", in groups of about sqrt(count)."""
    reprocessed_tree(root, count, ["a.txt"])


def drop_caches():
    """Empties the page, dentry and inode caches, so that the next run reads
    the tree from the disk. False when this machine does not let us."""
    try:
        subprocess.run(["sync"], check=True)
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def timed(command):
    """Wall seconds and peak resident MiB of one run; output discarded. The
    command runs under GNU time, whose own small footprint is all that a
    measure of the child's peak picks up besides the command itself."""
    report = os.path.join(os.environ.get("TMPDIR", "/tmp"), "unclash-bench-time.%d" % os.getpid())
    start = time.perf_counter()
    with open(os.devnull, "wb") as sink:
        code = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", report] + command,
                               stdout=sink, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if code not in (0, 1):
        sys.exit("%s exited with %d" % (" ".join(command), code))
    with open(report) as f:
        kib = int(f.read().split()[-1])
    os.unlink(report)
    return elapsed, kib / 1024.0


def fresh_copy(tree, work):
    copy = os.path.join(work, "copy")
    subprocess.run(["rm", "-rf", copy], check=True)
    subprocess.run(["cp", "-al", tree, copy], check=True)
    return copy


def measure(args, tree, renames, every=0):
    """Medians over alternating runs. With `renames`, unclash and floor -r
    get a fresh copy for every run; the list-only floor and find run on the
    tree itself. With `every`, `floor -e every` runs too, on a fresh copy."""
    work = args.work
    runs = {"unclash": [], "serial": [], "floor": [], "floor_r": [], "floor_e": [], "find": []}
    peak = 0.0

    def run(command):
        if args.cold:
            drop_caches()
        return timed(command)

    def unclash():
        nonlocal peak
        seconds, mib = run([args.unclash, fresh_copy(tree, work) if renames else tree])
        runs["unclash"].append(seconds)
        peak = max(peak, mib)

    steps = [unclash]
    if args.serial:
        steps.append(lambda: runs["serial"].append(
            run([args.serial, fresh_copy(tree, work) if renames else tree])[0]))
    steps.append(lambda: runs["floor"].append(run([args.floor, tree])[0]))
    steps.append(lambda: runs["find"].append(run(["find", tree, "-type", "f"])[0]))
    if renames:
        steps.append(lambda: runs["floor_r"].append(
            run([args.floor, "-r", fresh_copy(tree, work)])[0]))
    if every:
        steps.append(lambda: runs["floor_e"].append(
            run([args.floor, "-e", str(every), fresh_copy(tree, work)])[0]))
    for k in range(args.runs):
        # Each program takes each place in the round in turn: on a busy
        # machine the first place of a round is not like the others.
        for step in steps[k % len(steps):] + steps[:k % len(steps)]:
            step()
    result = {k: statistics.median(v) for k, v in runs.items() if v}
    result["peak"] = peak
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--unclash", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--serial", help="the tool without listings read ahead "
                        "(build/bench/unclash_serial), timed beside it")
    parser.add_argument("--trees", default="unique,colliding,same,reprocessed,flat",
                        help="which rows to measure, of unique,colliding,same,reprocessed,flat,"
                        "memory")
    parser.add_argument("--memory-files", type=int, default=5000000,
                        help="files of the tree the memory row measures")
    parser.add_argument("--memory-dirs", type=int, default=50000)
    parser.add_argument("--work", default="/tmp/unclash-bench")
    parser.add_argument("--files", type=int, default=1000000)
    parser.add_argument("--dirs", type=int, default=10000)
    parser.add_argument("--collide", type=float, default=0.1)
    parser.add_argument("--flat", type=int, default=1000000)
    parser.add_argument("--same", type=int, default=50000)
    parser.add_argument("--reprocessed", type=int, default=20000,
                        help="directories of the trees of copies of a processed folder")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--keep", action="store_true", help="keep the trees for the next call")
    parser.add_argument("--cold", action="store_true",
                        help="drop the caches before every timed run (needs root)")
    args = parser.parse_args()
    args.unclash = os.path.abspath(args.unclash)
    args.floor = os.path.abspath(args.floor)
    if args.serial:
        args.serial = os.path.abspath(args.serial)
    wanted = set(args.trees.split(","))
    os.makedirs(args.work, exist_ok=True)
    if args.cold and not drop_caches():
        sys.exit("--cold: this machine does not let us drop the caches (root and a writable "
                 "/proc/sys/vm/drop_caches are needed); no cold figures")
    print("caches: %s" % ("dropped before every run (cold)" if args.cold else "warm"))

    def tree(name, build):
        path = os.path.join(args.work, name)
        if not os.path.isdir(path):
            print("building %s ..." % name, file=sys.stderr, flush=True)
            build(path)
        return path

    rows = []
    floor_goal = "<= 0.65 x the floor" if args.cold else "<= 1.2 x floor list"
    if "unique" in wanted:
        unique = tree("unique-%d-%d" % (args.files, args.dirs),
                      lambda p: random_tree(p, args.files, args.dirs, 0.0, seed=2))
        r = measure(args, unique, renames=False)
        rows.append(("%d files in %d dirs, names unique" % (args.files, args.dirs), r,
                     r["unclash"] / r["floor"], floor_goal))
    if "colliding" in wanted:
        colliding = tree("random-%d-%d-%g" % (args.files, args.dirs, args.collide),
                         lambda p: random_tree(p, args.files, args.dirs, args.collide))
        every = max(1, round(1 / args.collide)) if args.collide > 0 else 0
        r = measure(args, colliding, renames=True, every=every)
        rows.append(("%d files in %d dirs, %g%% colliding"
                     % (args.files, args.dirs, 100 * args.collide),
                     r, r["unclash"] / r["floor_e"] if every else 0.0,
                     "<= 1.15 x floor -e %d (as many renames, spread alike)" % every))
    if "same" in wanted:
        small = max(1, args.same // 10)
        same_small = tree("same-%d" % small, lambda p: same_name_tree(p, small))
        same = tree("same-%d" % args.same, lambda p: same_name_tree(p, args.same))
        r_small = measure(args, same_small, renames=True)
        r = measure(args, same, renames=True)
        rows.append(("%d dirs each holding a.txt" % small, r_small,
                     r_small["unclash"] / r_small["floor_r"], "<= 2 x floor -r"))
        rows.append(("%d dirs each holding a.txt" % args.same, r, r["unclash"] / r["floor_r"],
                     "<= 1.2 x floor -r; growth from %d: %.1fx (<= 12x)"
                     % (small, r["unclash"] / r_small["unclash"])))
    if "reprocessed" in wanted:
        for names in (["a.txt", "a_n0.txt"], ["a.txt", "a_n0.txt", "a_n1.txt"]):
            label = "{%s}" % ", ".join(names)
            few = max(1, args.reprocessed // 10)
            r_few = measure(args, tree("copies-%d-%d" % (few, len(names)),
                                       lambda p: reprocessed_tree(p, few, names)), renames=True)
            r = measure(args, tree("copies-%d-%d" % (args.reprocessed, len(names)),
                                   lambda p: reprocessed_tree(p, args.reprocessed, names)),
                        renames=True)
            rows.append(("%d dirs each holding %s" % (few, label), r_few,
                         r_few["unclash"] / r_few["floor_r"], "<= 2 x floor -r"))
            rows.append(("%d dirs each holding %s" % (args.reprocessed, label), r,
                         r["unclash"] / r["floor_r"],
                         "<= 2 x floor -r; growth from %d: %.1fx (<= 12x)"
                         % (few, r["unclash"] / r_few["unclash"])))
    if "flat" in wanted:
        flat = tree("flat-%d" % args.flat, lambda p: flat_tree(p, args.flat))
        r = measure(args, flat, renames=False)
        rows.append(("%d files in one directory" % args.flat, r, r["unclash"] / r["floor"],
                     "<= 1.6 x floor list"))
    if "memory" in wanted:
        big = tree("unique-%d-%d" % (args.memory_files, args.memory_dirs),
                   lambda p: random_tree(p, args.memory_files, args.memory_dirs, 0.0))
        r = measure(args, big, renames=False)
        rows.append(("%d files in %d dirs: peak memory %.1f bytes a file (<= 30)"
                     % (args.memory_files, args.memory_dirs,
                        r["peak"] * 1024 * 1024 / args.memory_files),
                     r, r["unclash"] / r["floor"], floor_goal))

    print("| tree | unclash s | serial s | floor list s | floor -r s | floor -e s | find s | ratio "
          "| goal | unclash peak MiB |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, r, ratio, goal in rows:
        print("| %s | %.3f | %s | %.3f | %s | %s | %.3f | %.2f | %s | %.1f |"
              % (name, r["unclash"], "%.3f" % r["serial"] if "serial" in r else "-", r["floor"],
                 "%.3f" % r["floor_r"] if "floor_r" in r else "-",
                 "%.3f" % r["floor_e"] if "floor_e" in r else "-",
                 r["find"], ratio, goal, r["peak"]))
    if not args.keep:
        subprocess.run(["rm", "-rf", args.work], check=True)


if __name__ == "__main__":
    main()
