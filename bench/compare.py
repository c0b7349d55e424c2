#!/usr/bin/env python3
"""Times unclash against the system-call floor of the same walk.

Builds the trees (empty files), then for each one alternates runs of
unclash, the floor program (bench/floor.cc: getdents64 on every directory,
with -r one renameat2 per file) and `find DIR -type f`, and prints medians,
the ratios the project aims for, and unclash's peak memory. Every run that
renames gets a fresh hard-linked copy of its tree (cp -al), made outside
the timed region.

  bench/compare.py --unclash build/unclash --floor build/bench/floor \\
      [--serial build/bench/unclash_serial] [--cold] [--trees unique,flat,memory,undo,...]
      [--files 1000000 --dirs 10000 --flat 1000000 --same 50000 --reprocessed 20000
       --memory-files 5000000 --memory-dirs 50000 --runs 3]

--serial times the tool built without listings read ahead beside it;
the undo rows (--trees undo) time unclash-undo (--undo, by default beside
--unclash) putting back a run from its report, beside the run itself;
--cold drops the caches before every timed run (root only; it says so and
stops where it cannot); the memory row (not measured unless asked for)
gives the peak memory per file of a large tree.

--slowfs DELAY_US (root, /dev/fuse) mounts bench/slowfs (--slowfs-bin,
built beside the tool where libfuse3 is installed), a passthrough that
waits DELAY_US on every round trip like a network share (32 requests
served at once), and runs a unique, a 10% and a 50% colliding tree
(--slowfs-files in --slowfs-dirs; --slowfs-trees picks) through it: times
beside `floor`, `floor -e 10` or `-e 2` and `find` (--no-find leaves it
out), the round trips each program made, per directory and, beyond
listing, per rename, and the most requests in flight at once.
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


def timed(command, output=os.devnull):
    """Wall seconds and peak resident MiB of one run; output discarded (or
    kept in the file `output`). The command runs under GNU time, whose own
    small footprint is all that a measure of the child's peak picks up
    besides the command itself."""
    report = os.path.join(os.environ.get("TMPDIR", "/tmp"), "unclash-bench-time.%d" % os.getpid())
    start = time.perf_counter()
    with open(output, "wb") as sink:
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
    """A copy of `tree` at a path no run has seen: a network mount remembers
    the names it has looked up, and a rename under a path the previous run
    used would pay a round trip more for its new name (and so would the
    floor's). The previous copy goes."""
    fresh_copy.count += 1
    for name in os.listdir(work):
        if name.startswith("copy-"):
            subprocess.run(["rm", "-rf", os.path.join(work, name)], check=True)
    copy = os.path.join(work, "copy-%d-%d" % (os.getpid(), fresh_copy.count))
    subprocess.run(["cp", "-al", tree, copy], check=True)
    return copy


fresh_copy.count = 0


class SlowFs:
    """A slowfs mount over `backing`, its round trips counted."""

    def __init__(self, binary, backing, mountpoint, delay_us):
        self.mountpoint = mountpoint
        self.stats = os.path.join(os.path.dirname(mountpoint), "slowfs-stats")
        os.makedirs(mountpoint, exist_ok=True)
        env = dict(os.environ, SLOWFS_ROOT=backing, SLOWFS_DELAY_US=str(delay_us),
                   SLOWFS_STATS=self.stats)
        self.process = subprocess.Popen([binary, mountpoint, "-f", "-o", "max_threads=32"],
                                        env=env, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.ismount(mountpoint):
                return
            time.sleep(0.05)
        self.process.kill()
        sys.exit("--slowfs: %s could not mount %s" % (binary, mountpoint))

    def counts(self):
        """The round trips since the last call, by operation."""
        if os.path.exists(self.stats):
            os.unlink(self.stats)
        self.process.send_signal(10)  # SIGUSR1: write the counts, start again
        for _ in range(200):
            if os.path.exists(self.stats):
                with open(self.stats) as f:
                    text = f.read()
                if text.endswith("\n"):
                    return {k: int(v) for k, v in (w.split("=") for w in text.split())}
            time.sleep(0.01)
        sys.exit("--slowfs: no counts from slowfs")

    def close(self):
        subprocess.call(["fusermount3", "-u", self.mountpoint])
        self.process.wait()


def measure(args, tree, renames, every=0, slowfs=None, report=False):
    """Medians over alternating runs. With `renames`, unclash and floor -r
    get a fresh copy for every run; the list-only floor and find run on the
    tree itself. With `every`, `floor -e every` runs too, on a fresh copy."""
    work = args.work
    runs = {"unclash": [], "serial": [], "floor": [], "floor_r": [], "floor_e": [],
            "floor_ew": [], "find": []}
    trips = {}
    in_flight = {}
    peak = 0.0
    def seen(path):
        """`path`, below the work directory, as the programs reach it: through
        the slowfs mount when there is one."""
        return os.path.join(slowfs.mountpoint, os.path.relpath(path, work)) if slowfs else path

    def copy():
        return seen(fresh_copy(tree, work))

    tree_arg = seen(tree)

    def run(command, name=None):
        if args.cold:
            drop_caches()
        if slowfs:
            slowfs.counts()
        result = timed(command)
        if slowfs and name:
            counts = slowfs.counts()
            trips.setdefault(name, []).append(sum(
                v for k, v in counts.items() if k != "max_in_flight"))
            in_flight.setdefault(name, []).append(counts.get("max_in_flight", 0))
        return result

    def unclash():
        nonlocal peak
        seconds, mib = run([args.unclash, copy() if renames else tree_arg],
                           "unclash")
        runs["unclash"].append(seconds)
        peak = max(peak, mib)

    steps = [unclash]
    if args.serial:
        steps.append(lambda: runs["serial"].append(
            run([args.serial, copy() if renames else tree_arg])[0]))
    steps.append(lambda: runs["floor"].append(run([args.floor, tree_arg], "floor")[0]))
    if not args.no_find:
        steps.append(lambda: runs["find"].append(run(["find", tree_arg, "-type", "f"])[0]))
    if renames and not slowfs:
        steps.append(lambda: runs["floor_r"].append(
            run([args.floor, "-r", copy()])[0]))
    if every:
        steps.append(lambda: runs["floor_e"].append(
            run([args.floor, "-e", str(every), copy()], "floor_e")[0]))
    if every and report:
        steps.append(lambda: runs["floor_ew"].append(
            run([args.floor, "-e", str(every), "-w", copy()])[0]))
    for k in range(args.runs):
        # Each program takes each place in the round in turn: on a busy
        # machine the first place of a round is not like the others.
        for step in steps[k % len(steps):] + steps[:k % len(steps)]:
            step()
    result = {k: statistics.median(v) for k, v in runs.items() if v}
    result["peak"] = peak
    result["trips"] = {k: statistics.median(v) for k, v in trips.items()}
    result["in_flight"] = {k: max(v) for k, v in in_flight.items()}
    return result


def measure_undo(args, tree):
    """Medians of unclash on a fresh copy, its report kept outside the tree,
    and of unclash-undo putting that copy back from the report; the peak
    memory of each, and the report's size."""
    report = os.path.join(args.work, "report.txt")
    runs, undos, run_peak, undo_peak = [], [], 0.0, 0.0
    for _ in range(args.runs):
        copy = fresh_copy(tree, args.work)
        seconds, mib = timed([args.unclash, copy], report)
        runs.append(seconds)
        run_peak = max(run_peak, mib)
        seconds, mib = timed([args.undo, copy, report])
        undos.append(seconds)
        undo_peak = max(undo_peak, mib)
        left = subprocess.run(["find", copy, "-name", "*_n[0-9a-f]*"], capture_output=True,
                              text=True, check=True).stdout
        if left.strip():
            sys.exit("unclash-undo left renamed files in %s" % copy)
    return {"run": statistics.median(runs), "undo": statistics.median(undos),
            "run_peak": run_peak, "undo_peak": undo_peak,
            "report_mib": os.path.getsize(report) / 1024.0 / 1024.0}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--unclash", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--undo", help="unclash-undo (by default beside --unclash), for the "
                        "undo rows")
    parser.add_argument("--serial", help="the tool without listings read ahead "
                        "(build/bench/unclash_serial), timed beside it")
    parser.add_argument("--trees", default="unique,colliding,same,reprocessed,flat",
                        help="which rows to measure, of unique,colliding,same,reprocessed,flat,"
                        "memory,undo")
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
    parser.add_argument("--no-find", action="store_true",
                        help="leave find out (on slowfs its runs take longest)")
    parser.add_argument("--keep", action="store_true", help="keep the trees for the next call")
    parser.add_argument("--cold", action="store_true",
                        help="drop the caches before every timed run (needs root)")
    parser.add_argument("--slowfs", type=int, metavar="DELAY_US",
                        help="also run a unique and a colliding tree through slowfs with this "
                        "delay a round trip (root, /dev/fuse)")
    parser.add_argument("--slowfs-bin", default="build/bench/slowfs")
    parser.add_argument("--slowfs-files", type=int, default=20000)
    parser.add_argument("--slowfs-dirs", type=int, default=2000)
    parser.add_argument("--slowfs-trees", default="unique,10,50",
                        help="which slowfs rows: unique, and the percentages colliding (10, 50)")
    args = parser.parse_args()
    args.unclash = os.path.abspath(args.unclash)
    args.floor = os.path.abspath(args.floor)
    args.undo = os.path.abspath(args.undo or os.path.join(os.path.dirname(args.unclash),
                                                          "unclash-undo"))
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
    floor_goal = "<= 0.5 x the floor" if args.cold else "<= 1.3 x floor list, below find"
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
        r = measure(args, colliding, renames=True, every=every, report=True)
        rows.append(("%d files in %d dirs, %g%% colliding"
                     % (args.files, args.dirs, 100 * args.collide),
                     r, r["unclash"] / r["floor_ew"] if every else 0.0,
                     "<= 1.1 x floor -e %d -w (as many renames, spread alike, a line each)"
                     % every))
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

    undo_rows = []
    if "undo" in wanted:
        # Every file colliding, each in its own directory; and 10% colliding.
        trees = [("%d dirs each holding a.txt" % args.same,
                  tree("same-%d" % args.same, lambda p: same_name_tree(p, args.same))),
                 ("%d files in %d dirs, %g%% colliding" % (args.files, args.dirs, 100 * args.collide),
                  tree("random-%d-%d-%g" % (args.files, args.dirs, args.collide),
                       lambda p: random_tree(p, args.files, args.dirs, args.collide)))]
        for name, path in trees:
            undo_rows.append((name, measure_undo(args, path)))

    if args.slowfs is not None:
        slow_rows(args, rows)

    def cell(r, key):
        return "%.3f" % r[key] if key in r else "-"

    if rows:
        print("| tree | unclash s | serial s | floor list s | floor -r s | floor -e s "
              "| floor -e -w s | find s | ratio | find / floor | goal | unclash peak MiB |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for name, r, ratio, goal in rows:
        print("| %s | %.3f | %s | %.3f | %s | %s | %s | %s | %.2f | %s | %s | %.1f |"
              % (name, r["unclash"], cell(r, "serial"), r["floor"], cell(r, "floor_r"),
                 cell(r, "floor_e"), cell(r, "floor_ew"), cell(r, "find"), ratio,
                 "%.2f" % (r["find"] / r["floor"]) if "find" in r else "-", goal, r["peak"]))
    if undo_rows:
        print()
        print("| tree | unclash s | unclash-undo s | ratio (goal <= 2) | unclash peak MiB "
              "| undo peak MiB | report MiB | undo peak <= unclash peak + report |")
        print("|---|---|---|---|---|---|---|---|")
        for name, r in undo_rows:
            print("| %s | %.3f | %.3f | %.2f | %.1f | %.1f | %.1f | %s |"
                  % (name, r["run"], r["undo"], r["undo"] / r["run"], r["run_peak"],
                     r["undo_peak"], r["report_mib"],
                     "yes" if r["undo_peak"] <= r["run_peak"] + r["report_mib"] else "no"))
    for name, r, ratio, goal in rows:
        if r.get("trips"):
            print("%s: round trips %s; most in flight %s" % (name, ", ".join(
                "%s %d" % (k, v) for k, v in sorted(r["trips"].items())), ", ".join(
                "%s %d" % (k, v) for k, v in sorted(r["in_flight"].items()))))
    if not args.keep:
        subprocess.run(["rm", "-rf", args.work], check=True)


def slow_rows(args, rows):
    """The unique tree and the colliding ones through slowfs: 10% colliding
    against `floor -e 10`, 50% against `floor -e 2` (as many renames)."""
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        sys.exit("--slowfs: needs root and /dev/fuse")
    binary = os.path.abspath(args.slowfs_bin)
    files, dirs = args.slowfs_files, args.slowfs_dirs
    wanted = args.slowfs_trees.split(",")
    unique = os.path.join(args.work, "slow-unique-%d-%d" % (files, dirs))
    trees = [(unique, 0.0)]
    goals = {10: "<= 0.12 x floor -e 10", 50: "<= 0.2 x floor -e 2"}
    for percent in (10, 50):
        if str(percent) in wanted:
            trees.append((os.path.join(args.work, "slow-random-%d-%d-%d" % (files, dirs, percent)),
                          percent / 100.0))
    for path, collide in trees:
        if not os.path.isdir(path):
            random_tree(path, files, dirs, collide, seed=3)
    mount = SlowFs(binary, args.work, os.path.join(os.path.dirname(args.work.rstrip("/")),
                                                   "unclash-slowfs-mnt"), args.slowfs)
    try:
        label = "slowfs %d us, %d files in %d dirs" % (args.slowfs, files, dirs)
        # Listing costs the same on every tree of this shape: the unique
        # tree's, measured here (where only colliding rows are asked for,
        # with one run), is taken off the colliding trees' round trips.
        r = measure(argparse.Namespace(**dict(vars(args), runs=args.runs if "unique" in wanted
                                               else 1)),
                    unique, renames=False, slowfs=mount)
        per_dir = r["trips"]["unclash"] / (dirs + 1)
        if "unique" in wanted:
            rows.append(("%s, names unique: %.2f round trips a directory (floor %.2f)"
                         % (label, per_dir, r["trips"]["floor"] / (dirs + 1)),
                         r, r["unclash"] / r["floor"],
                         "<= 0.25 x floor list; <= 4 round trips a dir"))
        for path, collide in trees[1:]:
            every = round(1 / collide)
            r = measure(args, path, renames=True, every=every, slowfs=mount)
            renames = round(collide * files)
            # Beyond what each program's listing of the tree costs.
            rows.append(("%s, %d%% colliding: %.2f round trips a rename beyond listing "
                         "(floor -e %d: %.2f); requests in flight at most %d"
                         % (label, round(100 * collide),
                            (r["trips"]["unclash"] - per_dir * (dirs + 1)) / renames, every,
                            (r["trips"]["floor_e"] - r["trips"]["floor"]) / renames,
                            r["in_flight"].get("unclash", 0)),
                         r, r["unclash"] / r["floor_e"], goals[round(100 * collide)]))
    finally:
        mount.close()


if __name__ == "__main__":
    main()
