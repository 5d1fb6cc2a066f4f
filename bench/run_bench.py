#!/usr/bin/env python3
"""Extraction benchmark: unres against unzip, bsdtar, 7zz and tar on the same file trees.

    bench/run_bench.py <build-dir> <work-dir> [--runs N] [--workloads small,large,many,cjk,dirs,flat]
                       [--other-unres <build-dir>] [--other-label NAME]
                       [--pinned small:compressed|all|none] [--pin-cpu N]
                       [--memory-budget MIB] [--max-load L] [--chart FILE|none] [--no-syscalls]
    bench/run_bench.py --redraw <printed output of a run> [chart.svg]

<work-dir> holds the workloads of bench/make_workloads.sh. Every run extracts one archive into a
fresh empty directory on the file system of <work-dir>, with the tools taken in a different order
each round (a fixed shuffle per round), and the output is removed (and synced) before the next run,
outside the timing. A block is one workload and packing, either free to use every CPU or with
every tool pinned to one CPU (`taskset -c <pin-cpu>`); a block free to use every CPU also runs the
build under test pinned to one CPU ("<label> one CPU") in the same rounds. Prints per block the median wall time of
each tool over the runs, its spread, its CPU time (user + system), its ratio to unres from the same
rounds and its peak resident memory; then the file-system calls per entry of each unres build
(strace -f -c) and its peak memory; then the targets, measured for --other-unres when it is given
(the build under test) and otherwise for unres, with pass or fail.
An untimed first run of every tool warms the cache, is checked (the files it extracted must be
those of the tree) and measures its peak memory with GNU time. The load average and the CPUs that
other processes kept busy (from /proc/stat, over one second) are printed before every block.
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

# (label, archive, command) per packing; {a} is the archive's absolute path. "tight floor" is
# bench/tight_floor.cpp: the same file-system work with no checks, each thread on runs of one
# directory, libdeflate decoding: the machine's limit. "floor" is bench/floor.cpp, looser: no
# checks, but consecutive entries to threads and zlib decoding. A packing names the workloads
# it applies to in WORKLOADS (all when absent); "reextract" extracts over the tree that an untimed
# run of the same tool has just left (synced before the timed run).
TOOLS = {
    "compressed": [
        ("unres", "res-zlib.res", ["{unres}", "{a}"]),
        ("tight floor", "res-zlib.res", ["{tight}", "{a}"]),
        ("floor", "res-zlib.res", ["{floor}", "{a}"]),
        ("unzip", "zip-deflate.zip", ["unzip", "-q", "-o", "{a}"]),
        ("bsdtar", "zip-deflate.zip", ["bsdtar", "-xf", "{a}"]),
        ("7zz", "zip-deflate.zip", ["7zz", "x", "-y", "-bso0", "-bsp0", "{a}"]),
    ],
    "stored": [
        ("unres", "res-stored.res", ["{unres}", "{a}"]),
        ("tight floor", "res-stored.res", ["{tight}", "{a}"]),
        ("floor", "res-stored.res", ["{floor}", "{a}"]),
        ("unzip", "zip-stored.zip", ["unzip", "-q", "-o", "{a}"]),
        ("bsdtar", "zip-stored.zip", ["bsdtar", "-xf", "{a}"]),
        ("7zz", "zip-stored.zip", ["7zz", "x", "-y", "-bso0", "-bsp0", "{a}"]),
        ("tar", "tree.tar", ["tar", "-xf", "{a}"]),
        ("bsdtar", "tree.tar", ["bsdtar", "-xf", "{a}"]),
    ],
    "reextract": [
        ("unres", "res-zlib.res", ["{unres}", "{a}"]),
        ("tight floor", "res-zlib.res", ["{tight}", "{a}"]),
        ("floor", "res-zlib.res", ["{floor}", "{a}"]),
        ("tar", "tree.tar", ["tar", "-xf", "{a}"]),
    ],
    "archives": [
        ("unres", "archives/*.res", ["{unres}", "{a}"]),
        ("tight floor", "archives/*.res", ["{tight}", "{a}"]),
    ],
    "names": [
        ("unres", "res-stored.res", ["{unres}", "{a}"]),
        ("tight floor", "res-stored.res", ["{tight}", "{a}"]),
    ],
}
WORKLOADS = {"reextract": {"small"}, "archives": {"many"}, "names": {"cjk"}}
# Packings that a workload has only in WORKLOADS.
ONLY = {"many": {"archives"}, "cjk": {"names"}}


def packings(workload):
    return [p for p in TOOLS
            if workload in WORKLOADS.get(p, {workload}) and p in ONLY.get(workload, TOOLS)]

TIGHT = "tight floor"
FLOORS = {TIGHT, "floor"}

# System calls that are not file-system calls: thread start and synchronisation, memory mapping
# (thread stacks, large buffers), signals and process start-up. Every other call is counted.
NOT_FILE_SYSTEM = {
    # threads and their synchronisation
    "futex", "clone", "clone3", "set_robust_list", "rseq", "set_tid_address", "sched_yield",
    "sched_getaffinity", "gettid", "exit",
    # memory
    "mmap", "munmap", "mprotect", "mremap", "madvise", "brk",
    # signals
    "rt_sigaction", "rt_sigprocmask", "sigaltstack", "rt_sigreturn",
    # process start-up and end
    "execve", "arch_prctl", "prlimit64", "getrandom", "uname", "getpid", "exit_group",
}

# The file-system calls target is judged on archives of at least this many entries; with a
# handful, the few dozen calls of starting up are most of the figure.
MIN_JUDGED_ENTRIES = 1000


def run_timed(command, cwd):
    """Runs `command` in `cwd` with output discarded; returns its wall time and its CPU time
    (user + system, of the process and every thread) in seconds."""
    with open(os.devnull, "wb") as null, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        process = subprocess.Popen(command, cwd=cwd, stdout=null, stderr=err)
        _, status, usage = os.wait4(process.pid, 0)
        elapsed = time.perf_counter() - start
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            err.seek(0)
            sys.exit(f"{' '.join(command)} failed ({process.returncode}): "
                     f"{err.read().decode(errors='replace').strip()}")
    return elapsed, usage.ru_utime + usage.ru_stime


def peak_memory(command, cwd):
    """Peak resident memory of `command` in KiB, measured by GNU time (a child that this process
    starts with vfork would be charged this process's own memory at its exec)."""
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
    """PackedSize + Size of the largest entry of one of our archives, and the entry count."""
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


def system_calls(unres, archive, scratch):
    """Calls per system call name of one extraction into a fresh directory (strace -f -c)."""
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
    return calls


def load_average():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def busy_cpus(seconds=1.0):
    """CPUs kept busy by other processes over `seconds`, from /proc/stat (None off Linux)."""
    def sample():
        with open("/proc/stat") as f:
            fields = [int(x) for x in f.readline().split()[1:]]
        idle = fields[3] + fields[4]  # idle + iowait
        return sum(fields[:8]) - idle, sum(fields[:8])
    try:
        busy0, total0 = sample()
        time.sleep(seconds)
        busy1, total1 = sample()
    except (OSError, ValueError, IndexError):
        return None
    return (busy1 - busy0) / max(1, total1 - total0) * os.cpu_count()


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


def parse_pinned(text, workloads):
    if text == "none":
        return set()
    if text == "all":
        return {(w, p) for w in workloads for p in packings(w)}
    blocks = set()
    for item in text.split(","):
        workload, _, packing = item.partition(":")
        if packing not in TOOLS:
            sys.exit(f"--pinned: {item} is not <workload>:<compressed|stored>")
        blocks.add((workload, packing))
    return blocks


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--redraw":
        redraw(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else
               os.path.join(os.path.dirname(os.path.abspath(__file__)), "latest-run.svg"))
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("work")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--workloads", default="small,large,many,cjk,dirs,flat")
    parser.add_argument("--other-unres", metavar="BUILD",
                        help="another build of unres (say, one with the other decoder, or the one "
                        "under test) to time too; the targets are measured for it")
    parser.add_argument("--other-label", metavar="NAME",
                        help="its name in the tables (default: its build directory's name)")
    parser.add_argument("--pinned", default="small:compressed",
                        help="blocks also run with every tool pinned to one CPU: "
                        "<workload>:<packing>[,...], all or none (default: small:compressed)")
    parser.add_argument("--pin-cpu", type=int, default=0, help="the CPU of the pinned blocks")
    parser.add_argument("--memory-budget", type=float, default=256 if sys.maxsize > 2**32 else 64,
                        metavar="MIB", help="the extraction's memory budget (256 MiB on 64-bit)")
    parser.add_argument("--max-load", type=float, metavar="L",
                        help="before each block wait (up to 10 minutes) until the 1-minute load "
                        "average is at most L")
    parser.add_argument("--chart", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                        "latest-run.svg"),
                        help="the SVG chart of the run (default bench/latest-run.svg; none: no chart)")
    parser.add_argument("--no-syscalls", action="store_true",
                        help="skip the system-call counts (strace) and the memory runs")
    args = parser.parse_args()
    workloads = args.workloads.split(",")
    pinned_blocks = parse_pinned(args.pinned, workloads)
    unres = os.path.abspath(os.path.join(args.build, "unres"))
    floor = os.path.abspath(os.path.join(args.build, "bench", "unres_floor"))
    tight = os.path.abspath(os.path.join(args.build, "bench", "unres_tight_floor"))
    if not os.path.exists(tight):
        print(f"note: no {tight} (it is built where libdeflate is found): no tight floor")
        for packing in TOOLS:
            TOOLS[packing] = [tool for tool in TOOLS[packing] if tool[0] != TIGHT]
    builds = [("unres", unres)]
    candidate = "unres"
    if args.other_unres:
        other = os.path.abspath(os.path.join(args.other_unres, "unres"))
        name = args.other_label or os.path.basename(os.path.normpath(args.other_unres))
        candidate = "unres (" + name + ")"
        builds.append((candidate, other))
        # The other build runs every block the build under test runs, on the same archive.
        for packing, tools in TOOLS.items():
            archive = next(tool[1] for tool in tools if tool[0] == "unres")
            tools.insert(1, (candidate, archive, [other, "{a}"]))
    # The build under test on one CPU beside the tools of each block, in the same rounds, so that
    # threads against one CPU compares runs made side by side, not blocks minutes apart.
    one_cpu = candidate + " one CPU"
    for packing, tools in TOOLS.items():
        at = next(i for i, tool in enumerate(tools) if tool[0] == candidate)
        label, archive, command = tools[at]
        tools.insert(at + 1, (one_cpu, archive, ["taskset", "-c", str(args.pin_cpu)] + command))
    work = os.path.abspath(args.work)
    scratch = os.path.join(work, "out")
    os.makedirs(scratch, exist_ok=True)
    os.chdir(work)

    machine_line = machine()
    print(f"machine: {machine_line}")
    print("builds: " + "; ".join(f"{label} = {path}" for label, path in builds))
    print(f"{args.runs} runs per tool, warm page cache, output on {work}; pinned blocks: "
          f"taskset -c {args.pin_cpu}")
    load_before = load_average()
    busy = busy_cpus()
    print(f"load average before: {load_before}; CPUs busy with other work: "
          f"{'unknown' if busy is None else f'{busy:.1f} of {os.cpu_count()}'}")
    if os.getloadavg()[0] > 1.0 or (busy is not None and busy > 1.0):
        print("warning: the machine is not idle; compare the minima as well as the medians, and "
              "repeat the run")
    rows = []
    results = {}  # (workload, packing, pinned, label, archive) -> (times, cpu times, rss KiB)
    blocks = [(w, p, False) for w in workloads for p in packings(w)]
    blocks += [(w, p, True) for w in workloads for p in packings(w) if (w, p) in pinned_blocks]
    block_loads = {}
    for workload, packing, pinned in blocks:
        tools = [tool for tool in TOOLS[packing] if not (pinned and tool[0] == one_cpu)]
        base = os.path.join(work, workload)
        expected = tree_listing(os.path.join(base, "tree"))
        if args.max_load is not None:
            waited = 0
            while os.getloadavg()[0] > args.max_load and waited < 600:
                time.sleep(10)
                waited += 10
            if waited:
                print(f"waited {waited} s for the load average to fall to {args.max_load}",
                      file=sys.stderr)
        busy = busy_cpus()
        block_loads[(workload, packing, pinned)] = (os.getloadavg()[0], busy)
        prefix = ["taskset", "-c", str(args.pin_cpu)] if pinned else []
        times = {i: [] for i in range(len(tools))}
        cpu = {i: [] for i in range(len(tools))}
        memory = {}
        commands = [prefix + [part.format(unres=unres, floor=floor, tight=tight,
                                          a=os.path.join(base, archive))
                              for part in command]
                    for _, archive, command in tools]
        over_tree = packing == "reextract"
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
                if over_tree:
                    run_timed(commands[i], out)
                os.sync()
                wall, cpu_time = run_timed(commands[i], out)
                times[i].append(wall)
                cpu[i].append(cpu_time)
                shutil.rmtree(out)
        unres_median = statistics.median(times[0])
        tight_median = next((statistics.median(times[i]) for i, tool in enumerate(tools)
                             if tool[0] == TIGHT), None)
        for i, (label, archive, _) in enumerate(tools):
            median = statistics.median(times[i])
            results[(workload, packing, pinned, label, archive)] = (times[i], cpu[i], memory[i])
            rows.append((workload, packing + (" pinned" if pinned else ""), label, archive,
                         median, min(times[i]), max(times[i]), statistics.median(cpu[i]),
                         median / unres_median,
                         None if tight_median is None else median / tight_median, memory[i]))
        print(f"... {workload} {packing}{' pinned' if pinned else ''} done", file=sys.stderr)

    print(f"load average after: {load_average()}")
    print("load at the start of each block (1-minute average; CPUs busy with other work): " +
          "; ".join(f"{w} {p}{' pinned' if pin else ''} {load:.1f}"
                    f"{'' if busy is None else f' ({busy:.1f})'}"
                    for (w, p, pin), (load, busy) in block_loads.items()))
    print()
    print("| workload | packing | tool | archive | median s | min-max s | CPU s | x unres | "
          "x tight floor | peak RSS MiB |")
    print("| --- | --- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |")
    for workload, packing, label, archive, median, low, high, cpu_time, ratio, tight_ratio, rss \
            in rows:
        print(f"| {workload} | {packing} | {label} | {archive} | {median:.3f} | "
              f"{low:.2f}-{high:.2f} | {cpu_time:.2f} | {ratio:.2f} | "
              f"{'' if tight_ratio is None else f'{tight_ratio:.2f}'} | {rss / 1024:.1f} |")
    print()
    print_summary(rows, block_loads, candidate)
    if args.chart != "none":
        draw_chart(args.chart, rows, block_loads, machine_line, time.strftime("%Y-%m-%d %H:%M UTC",
                                                                              time.gmtime()))
        print(f"\nchart: {args.chart}")

    # File-system calls and peak memory of each unres build, on each of our archives.
    calls_per_entry = {}  # label -> [(workload, archive, per entry)]
    rss_runs = {}  # label -> [(workload, archive, KiB)]
    if not args.no_syscalls:
        print()
        print("File-system calls: every system call strace -f -c counts, less "
              + ", ".join(sorted(NOT_FILE_SYSTEM)) + ". Peak RSS: the largest of 3 runs (GNU time).")
        measured = builds + ([(TIGHT, tight)] if os.path.exists(tight) else [])
        for label, binary in measured:
            for workload in [w for w in workloads if w not in ONLY]:
                for archive in ("res-zlib.res", "res-stored.res"):
                    path = os.path.join(work, workload, archive)
                    largest, entries = largest_entry(path)
                    calls = system_calls(binary, path, scratch)
                    counted = {n: c for n, c in calls.items() if n not in NOT_FILE_SYSTEM}
                    left_out = sum(c for n, c in calls.items() if n in NOT_FILE_SYSTEM)
                    total = sum(counted.values())
                    per_entry = total / entries
                    calls_per_entry.setdefault(label, []).append((workload, archive, per_entry,
                                                                   entries))
                    rss = 0
                    for _ in range(3):
                        rss = max(rss, peak_memory([binary, path], fresh_directory(scratch, "rss")))
                        shutil.rmtree(os.path.join(scratch, "rss"))
                    rss_runs.setdefault(label, []).append((workload, archive, rss))
                    top = sorted(counted.items(), key=lambda item: -item[1])
                    print(f"{label}, {workload} {archive}: {entries} entries, {total} file-system "
                          f"calls, {per_entry:.2f} per entry "
                          f"({', '.join(f'{n} {c}' for n, c in top)}); not counted: {left_out}; "
                          f"peak RSS {rss / 1024:.1f} MiB (largest entry PackedSize + Size + "
                          f"16 MiB = {(largest + 16 * 2**20) / 2**20:.1f} MiB)")

    print_targets(results, candidate, calls_per_entry.get(candidate), rss_runs.get(candidate),
                  args.memory_budget, args.pin_cpu)

# Colours of the chart: our builds in blues, the floors in greys, the other tools each their own.
CHART_COLOURS = {"unres": "#1f5fa8", TIGHT: "#303030", "floor": "#8c8c8c", "unzip": "#c0392b",
                 "bsdtar": "#e67e22", "7zz": "#27ae60", "tar": "#8e44ad"}


def chart_colour(label):
    if label.endswith(" one CPU"):
        return "#7fb2e5"
    if label.startswith("unres ("):
        return "#16a0a0"
    return CHART_COLOURS.get(label, "#b0a040")


def draw_chart(path, rows, block_loads, machine_line, when):
    """Writes the run as an SVG: a panel per block, one bar per tool (the median, a line from the
    fastest to the slowest run), each panel on its own scale, labelled in seconds and against the
    tight floor."""
    from xml.sax.saxutils import escape
    blocks = []
    for row in rows:
        key = (row[0], row[1])
        if not blocks or blocks[-1][0] != key:
            blocks.append((key, []))
        blocks[-1][1].append(row)
    width, left, bar_width, bar, gap, title = 1080, 250, 470, 15, 5, 34
    height = 58 + sum(title + len(tools) * (bar + gap) + 12 for _, tools in blocks)
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" font-family="DejaVu Sans, Arial, sans-serif" '
           'font-size="12">',
           f'<rect width="{width}" height="{height}" fill="#ffffff"/>',
           f'<text x="12" y="22" font-size="15" font-weight="bold">Extraction, median wall time '
           f'of each tool ({escape(when)})</text>',
           f'<text x="12" y="40" fill="#555555">{escape(machine_line)}; bar: median, line: '
           'fastest to slowest run, dashes: the tight floor; each panel on its own scale</text>']
    y = 58
    for (workload, packing), tools in blocks:
        pinned = packing.endswith(" pinned")
        load, busy = block_loads.get((workload, packing.removesuffix(" pinned"), pinned),
                                     (None, None))
        where = "" if load is None else f"; load {load:.1f}" + (
            "" if busy is None else f", {busy:.1f} CPUs busy with other work")
        out.append(f'<text x="12" y="{y + 20}" font-size="13" font-weight="bold">'
                   f'{escape(workload)} {escape(packing)}</text>'
                   f'<text x="{left}" y="{y + 20}" fill="#555555">{escape(where.lstrip("; "))}'
                   '</text>')
        y += title
        # The scale holds every median; a slowest run beyond the panel is cut at its edge and named.
        scale = bar_width / min(max(row[6] for row in tools), 1.3 * max(row[4] for row in tools))
        floor_at = next((row[4] for row in tools if row[2] == TIGHT), None)
        if floor_at is not None:
            x = left + floor_at * scale
            out.append(f'<line x1="{x:.1f}" y1="{y - 4}" x2="{x:.1f}" '
                       f'y2="{y + len(tools) * (bar + gap)}" stroke="#303030" '
                       'stroke-dasharray="3,3" stroke-width="1"/>')
        for (_, _, label, archive, median, low, high, _, _, tight_ratio, _) in tools:
            shown = label if archive.startswith("res-") or archive.endswith(".res") else \
                f"{label} ({archive})"
            out.append(f'<text x="{left - 8}" y="{y + bar - 3}" text-anchor="end">'
                       f'{escape(shown)}</text>')
            out.append(f'<rect x="{left}" y="{y}" width="{max(1.0, median * scale):.1f}" '
                       f'height="{bar}" fill="{chart_colour(label)}"/>')
            mid = y + bar / 2
            end = min(high * scale, bar_width)
            out.append(f'<line x1="{left + low * scale:.1f}" y1="{mid}" '
                       f'x2="{left + end:.1f}" y2="{mid}" stroke="#000000" '
                       'stroke-width="1.2" opacity="0.6"/>')
            text = f"{median:.3f} s" + (
                "" if tight_ratio is None else f", {tight_ratio:.2f}× tight floor") + (
                f" (slowest {high:.2f} s)" if high * scale > bar_width else "")
            out.append(f'<text x="{left + max(end, median * scale) + 6:.1f}" y="{y + bar - 3}">'
                       f'{escape(text)}</text>')
            y += bar + gap
        y += 12
    out.append("</svg>")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


def print_summary(rows, block_loads, candidate):
    """One line per block: the build under test, on one CPU, the floors and the fastest other tool
    (medians), and the build against the tight floor."""
    print("| workload | packing | load (CPUs busy) | unres s | one CPU s | tight floor s | floor s | "
          "fastest other tool s | x tight floor |")
    print("| --- | --- | ---: | ---: | ---: | ---: | ---: | --- | ---: |")
    blocks = {}
    for row in rows:
        blocks.setdefault((row[0], row[1]), {})[(row[2], row[3])] = row[4]
    for (workload, packing), medians in blocks.items():
        def of(label):
            return next((m for (lab, _), m in medians.items() if lab == label), None)
        own, tight = of(candidate), of(TIGHT)
        others = [(m, f"{lab} ({arc})") for (lab, arc), m in medians.items()
                  if not lab.startswith("unres") and lab not in FLOORS]
        best = min(others) if others else None
        pinned = packing.endswith(" pinned")
        load, busy = block_loads.get((workload, packing.removesuffix(" pinned"), pinned),
                                     (None, None))
        cells = [f"{load:.1f}" + ("" if busy is None else f" ({busy:.1f})") if load is not None
                 else ""]
        cells += ["" if m is None else f"{m:.3f}"
                  for m in (own, of(candidate + " one CPU"), tight, of("floor"))]
        cells.append("" if best is None else f"{best[1]} {best[0]:.3f}")
        cells.append("" if own is None or tight is None else f"{own / tight:.2f}")
        print(f"| {workload} | {packing} | " + " | ".join(cells) + " |")


def redraw(output, chart):
    """The summary and the chart again, from the printed output of a run."""
    rows, block_loads, machine_line = [], {}, ""
    with open(output, encoding="utf-8") as f:
        for line in f:
            if line.startswith("machine: "):
                machine_line = line[len("machine: "):].strip()
            elif line.startswith("load at the start of each block"):
                for item in line.split(": ", 1)[1].strip().split("; "):
                    words = item.replace("(", "").replace(")", "").split()
                    busy = float(words.pop()) if len(words) > 3 and words[-2][0].isdigit() \
                        else None
                    load = float(words.pop())
                    pinned = words[-1] == "pinned"
                    block_loads[(words[0], words[1], pinned)] = (load, busy)
            elif line.startswith("| ") and line.count("|") == 11 and "median s" not in line \
                    and not line.startswith("| ---"):
                cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
                low, high = (float(x) for x in cells[5].split("-"))
                rows.append((cells[0], cells[1], cells[2], cells[3], float(cells[4]), low, high,
                             float(cells[6]), float(cells[7]),
                             float(cells[8]) if cells[8] else None, float(cells[9]) * 1024))
    if not rows:
        sys.exit(f"{output}: no table of a run with the tight floor column")
    print_summary(rows, block_loads, "unres")
    draw_chart(chart, rows, block_loads, machine_line, "run ending " +
               time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(os.path.getmtime(output))))
    print(f"\nchart: {chart}")


def print_targets(results, candidate, calls_per_entry, rss_runs, budget, pin_cpu):
    """The targets of the build under test, from the medians (and, to show the noise, from the
    minima) of the same run."""
    def times(workload, packing, pinned, label, archive=None):
        for (w, p, pin, lab, arc), value in results.items():
            if (w, p, pin, lab) == (workload, packing, pinned, label) and archive in (None, arc):
                return value[0]
        return None

    def fastest_other(workload, packing, pinned):
        best = None
        for (w, p, pin, label, archive), value in results.items():
            if (w, p, pin) != (workload, packing, pinned) or label.startswith("unres") or \
                    label in FLOORS:
                continue
            median = statistics.median(value[0])
            if best is None or median < best[0]:
                best = (median, min(value[0]), f"{label} {archive}")
        return best

    def named(workload, packing, pinned, label, archive):
        found = times(workload, packing, pinned, label, archive)
        if found is None:
            return None
        return statistics.median(found), min(found), f"{label} {archive}"

    print()
    print(f"Targets for {candidate} (ratios of medians; of minima in brackets):")
    print()
    print("| | target | measured | |")
    print("| --- | --- | --- | --- |")
    timed = [
        ("small, compressed", "≤ 0.25 × the fastest other tool", 0.25,
         ("small", "compressed", False), fastest_other("small", "compressed", False)),
        ("small, stored", "≤ 0.50 × tar", 0.50, ("small", "stored", False),
         named("small", "stored", False, "tar", "tree.tar")),
        ("large, compressed", "≤ 0.55 × bsdtar", 0.55, ("large", "compressed", False),
         named("large", "compressed", False, "bsdtar", "zip-deflate.zip")),
        (f"small, compressed, taskset -c {pin_cpu}", "≤ 0.55 × the fastest other tool", 0.55,
         ("small", "compressed", True), fastest_other("small", "compressed", True)),
    ]
    for name, target, bound, (workload, packing, pinned), reference in timed:
        own = times(workload, packing, pinned, candidate)
        if own is None or reference is None:
            print(f"| {name} | {target} | not measured | |")
            continue
        ratio = statistics.median(own) / reference[0]
        low = min(own) / reference[1]
        extra = ""
        if pinned and candidate != "unres":
            base = times(workload, packing, pinned, "unres")
            if base is not None:
                extra = ("; against one-thread unres: "
                         f"{statistics.median(own) / statistics.median(base):.3f}")
        print(f"| {name} | {target} | {statistics.median(own):.3f} / {reference[0]:.3f} "
              f"({reference[2]}) = {ratio:.3f} ({low:.3f}){extra} | "
              f"{'met' if ratio <= bound else 'missed'} |")
    # Threads against one CPU, and the floor.
    def median_of(workload, packing, pinned, label, archive=None):
        found = times(workload, packing, pinned, label, archive)
        return None if found is None else statistics.median(found)

    one_cpu = candidate + " one CPU"
    own = median_of("small", "reextract", False, candidate)
    for name, reference in (("one CPU", median_of("small", "reextract", False, one_cpu)),
                            ("tar", median_of("small", "reextract", False, "tar"))):
        if own is None or reference is None:
            print(f"| re-extraction, small compressed | ≤ 0.40 × {name} | not measured | |")
            continue
        print(f"| re-extraction, small compressed | ≤ 0.40 × {name} | {own:.3f} / {reference:.3f} "
              f"= {own / reference:.3f} | {'met' if own <= 0.40 * reference else 'missed'} |")
    for (w, p, pin, label, _), value in sorted(results.items()):
        if pin or label != candidate:
            continue
        alone = times(w, p, False, one_cpu)
        if alone is None:
            continue
        threaded = statistics.median(value[0])
        print(f"| {w} {p}: threads against taskset -c {pin_cpu} in the same rounds | ≤ 1.0 | "
              f"{threaded:.3f} / {statistics.median(alone):.3f} = "
              f"{threaded / statistics.median(alone):.3f} ({min(value[0]) / min(alone):.3f}) | "
              f"{'met' if threaded <= statistics.median(alone) else 'missed'} |")
    for w, p, bound in (("small", "compressed", 1.15), ("small", "stored", 1.15),
                        ("small", "reextract", 1.05), ("large", "compressed", 1.15)):
        threaded = times(w, p, False, candidate)
        bottom = times(w, p, False, TIGHT)
        if threaded is not None and bottom is not None:
            ratio = statistics.median(threaded) / statistics.median(bottom)
            print(f"| {w} {p} against the tight floor | ≤ {bound:.2f} | "
                  f"{statistics.median(threaded):.3f} / {statistics.median(bottom):.3f} = "
                  f"{ratio:.3f} ({min(threaded) / min(bottom):.3f}) | "
                  f"{'met' if ratio <= bound else 'missed'} |")
    # Judged where the entries outnumber the calls of starting up and loading the directory.
    judged = [item for item in calls_per_entry or [] if item[3] >= MIN_JUDGED_ENTRIES]
    if judged:
        worst = max(judged, key=lambda item: item[2])
        listed = ", ".join(f"{w} {a} {n:.2f}" for w, a, n, _ in judged)
        print(f"| file-system calls per entry (archives of {MIN_JUDGED_ENTRIES} entries or more) "
              f"| ≤ 6 | {listed} | {'met' if worst[2] <= 6 else 'missed'} |")
        small = [n for w, a, n, _ in judged if (w, a) == ("small", "res-zlib.res")]
        if small:
            print(f"| file-system calls per entry, small res-zlib.res | ≤ 5.0 | {small[0]:.2f} | "
                  f"{'met' if small[0] <= 5.0 else 'missed'} |")
    else:
        print("| file-system calls per entry | ≤ 6 | not measured | |")
    peaks = [(f"{w} {p}{' pinned' if pin else ''}", value[2])
             for (w, p, pin, label, _), value in results.items() if label == candidate]
    peaks += [(f"{w} {a}", kib) for w, a, kib in rss_runs or []]
    if peaks:
        where, kib = max(peaks, key=lambda item: item[1])
        bound = budget + 16
        print(f"| peak RSS | ≤ {budget:.0f} + 16 = {bound:.0f} MiB | {kib / 1024:.1f} MiB ({where}) | "
              f"{'met' if kib / 1024 <= bound else 'missed'} |")


if __name__ == "__main__":
    main()
