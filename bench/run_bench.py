#!/usr/bin/env python3
"""Extraction benchmark: unres against unzip, bsdtar, 7zz and tar on the same file trees.

    bench/run_bench.py <build-dir> <work-dir> [--runs N] [--workloads small,large]
                       [--other-unres <build-dir>]

<work-dir> holds the workloads of bench/make_workloads.sh. Every run extracts one archive into a
fresh empty directory on the file system of <work-dir>, with the tools taken in a different order
each round (a fixed shuffle per round), and the output is removed (and synced) before the next run,
outside the timing. Prints per workload and packing the median wall time of each tool over the
runs, its spread, its ratio to unres from the same rounds, and its peak resident memory; then the
system calls per entry of unres (strace -c) and its peak memory against the largest entry.
An untimed first run of every tool warms the cache, is checked (the files it extracted must be
those of the tree) and measures its peak memory with GNU time.
"""

import argparse
import os
import platform
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

# (label, archive, command) per packing; {a} is the archive's absolute path.
TOOLS = {
    "compressed": [
        ("unres", "res-zlib.res", ["{unres}", "{a}"]),
        ("unzip", "zip-deflate.zip", ["unzip", "-q", "-o", "{a}"]),
        ("bsdtar", "zip-deflate.zip", ["bsdtar", "-xf", "{a}"]),
        ("7zz", "zip-deflate.zip", ["7zz", "x", "-y", "-bso0", "-bsp0", "{a}"]),
    ],
    "stored": [
        ("unres", "res-stored.res", ["{unres}", "{a}"]),
        ("unzip", "zip-stored.zip", ["unzip", "-q", "-o", "{a}"]),
        ("bsdtar", "zip-stored.zip", ["bsdtar", "-xf", "{a}"]),
        ("7zz", "zip-stored.zip", ["7zz", "x", "-y", "-bso0", "-bsp0", "{a}"]),
        ("tar", "tree.tar", ["tar", "-xf", "{a}"]),
        ("bsdtar", "tree.tar", ["bsdtar", "-xf", "{a}"]),
    ],
}


def run_timed(command, cwd):
    """Runs `command` in `cwd` with output discarded; returns its wall time in seconds."""
    with open(os.devnull, "wb") as null, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        process = subprocess.Popen(command, cwd=cwd, stdout=null, stderr=err)
        _, status, _ = os.wait4(process.pid, 0)
        elapsed = time.perf_counter() - start
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            err.seek(0)
            sys.exit(f"{' '.join(command)} failed ({process.returncode}): "
                     f"{err.read().decode(errors='replace').strip()}")
    return elapsed


def peak_memory(command, cwd):
    """Peak resident memory of `command` in KiB, measured by GNU time (a child of this process
    would count this process's own memory from before its exec)."""
    with tempfile.NamedTemporaryFile("r") as report:
        run_timed(["/usr/bin/time", "-f", "%M", "-o", report.name] + command, cwd)
        return int(report.read().split()[-1])


def tree_listing(root):
    """Relative path and size of every regular file below `root`."""
    listing = {}
    for directory, _, files in os.walk(root):
        for name in files:
            path = os.path.join(directory, name)
            listing[os.path.relpath(path, root)] = os.path.getsize(path)
    return listing


def fresh_directory(scratch, name):
    path = os.path.join(scratch, name)
    if os.path.exists(path):
        shutil.rmtree(path)
    os.makedirs(path)
    return path


def largest_entry(archive):
    """PackedSize + Size of the largest entry of one of our archives."""
    with open(archive, "rb") as f:
        header = f.read(90)
        count, offset = struct.unpack_from("<ii", header, 82)
        f.seek(offset)
        directory = f.read()
    best, at = 0, 0
    for _ in range(count):
        end = at
        while directory[end:end + 2] != b"\0\0":
            end += 2
        at = end + 2
        _, _, _, size, packed, _ = struct.unpack_from("<Qiiiii", directory, at)
        at += 28
        best = max(best, size + packed)
    return best, count


def syscalls_per_entry(unres, archive, scratch, entries):
    out = fresh_directory(scratch, "strace")
    summary = os.path.join(scratch, "strace.txt")
    subprocess.run(["strace", "-f", "-c", "-o", summary, unres, archive], cwd=out,
                   stdout=subprocess.DEVNULL, check=True)
    calls = {}
    with open(summary) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[-1] != "total" and fields[0][0].isdigit():
                calls[fields[-1]] = int(fields[3])
    shutil.rmtree(out)
    total = sum(calls.values())
    top = sorted(calls.items(), key=lambda item: -item[1])[:8]
    return total / entries, total, top


def machine():
    cpu = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    fs = subprocess.run(["df", "-T", "."], capture_output=True, text=True).stdout.split("\n")[1].split()[1]
    return f"{cpu}, {os.cpu_count()} CPUs, {memory:.0f} GiB, {platform.system()} {platform.release()}, {fs}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("work")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--workloads", default="small,large")
    parser.add_argument("--other-unres", metavar="BUILD",
                        help="another build of unres (say, one with the other decoder) to time too")
    args = parser.parse_args()
    unres = os.path.abspath(os.path.join(args.build, "unres"))
    if args.other_unres:
        other = os.path.abspath(os.path.join(args.other_unres, "unres"))
        label = "unres (" + os.path.basename(os.path.normpath(args.other_unres)) + ")"
        for packing, archive in (("compressed", "res-zlib.res"), ("stored", "res-stored.res")):
            TOOLS[packing].insert(1, (label, archive, [other, "{a}"]))
    work = os.path.abspath(args.work)
    scratch = os.path.join(work, "out")
    os.makedirs(scratch, exist_ok=True)
    os.chdir(work)

    print(f"machine: {machine()}")
    load_before = " ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"unres: {unres}; {args.runs} runs per tool, warm page cache, output on {work}")
    rows = []
    for workload in args.workloads.split(","):
        base = os.path.join(work, workload)
        expected = tree_listing(os.path.join(base, "tree"))
        for packing, tools in TOOLS.items():
            times = {i: [] for i in range(len(tools))}
            memory = {}
            commands = [[part.format(unres=unres, a=os.path.join(base, archive)) for part in command]
                        for _, archive, command in tools]
            # An untimed first run of each tool: it warms the page cache, is checked, and gives
            # the peak memory.
            for i, (label, archive, _) in enumerate(tools):
                out = fresh_directory(scratch, "run")
                memory[i] = peak_memory(commands[i], out)
                if tree_listing(out) != expected:
                    sys.exit(f"{label} on {archive}: the extracted files differ from the tree")
                shutil.rmtree(out)
            for round_ in range(args.runs):
                # A new order every round, so that no tool always follows the same one.
                order = list(range(len(tools)))
                random.Random(round_).shuffle(order)
                for i in order:
                    out = fresh_directory(scratch, "run")
                    os.sync()
                    times[i].append(run_timed(commands[i], out))
                    shutil.rmtree(out)
            unres_median = statistics.median(times[0])
            for i, (label, archive, _) in enumerate(tools):
                median = statistics.median(times[i])
                rows.append((workload, packing, label, archive, median, min(times[i]),
                             max(times[i]), median / unres_median, memory[i]))
            print(f"... {workload} {packing} done", file=sys.stderr)

    print(f"load average before: {load_before}; after: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print()
    print("| workload | packing | tool | archive | median s | min-max s | x unres | peak RSS MiB |")
    print("| --- | --- | --- | --- | ---: | ---: | ---: | ---: |")
    for workload, packing, label, archive, median, low, high, ratio, rss in rows:
        print(f"| {workload} | {packing} | {label} | {archive} | {median:.3f} | "
              f"{low:.2f}-{high:.2f} | {ratio:.2f} | {rss / 1024:.1f} |")

    print()
    for workload in args.workloads.split(","):
        for archive in ("res-zlib.res", "res-stored.res"):
            path = os.path.join(work, workload, archive)
            largest, entries = largest_entry(path)
            per_entry, total, top = syscalls_per_entry(unres, path, scratch, entries)
            rss = peak_memory([unres, path], fresh_directory(scratch, "rss"))
            shutil.rmtree(os.path.join(scratch, "rss"))
            bound = largest + 16 * 2**20
            print(f"{workload} {archive}: {entries} entries, {total} system calls, "
                  f"{per_entry:.2f} per entry ({', '.join(f'{n} {c}' for n, c in top)}); "
                  f"peak RSS {rss / 1024:.1f} MiB, largest entry PackedSize + Size + 16 MiB = "
                  f"{bound / 2**20:.1f} MiB")


if __name__ == "__main__":
    main()
