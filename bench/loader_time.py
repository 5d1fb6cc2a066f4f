#!/usr/bin/env python3
"""The loading thread's own time: the CPU time of a program's first thread, which in unres loads the
directory, reports the names, reads the stored bytes and hands entries to the workers (the serial
part of a threaded extraction), against the wall time and the whole process's CPU time.

    bench/loader_time.py [--runs N] [--entries N] [--prefix 'taskset -c 2'] <work-dir> <command>...

Each run extracts into a fresh empty directory below <work-dir> (synced before, removed after).
The process is waited for without being reaped, so that its first thread, a zombie by then, still
shows its own time: /proc/<pid>/task/<pid>/schedstat (nanoseconds on a CPU, from the scheduler)
and the user and system ticks of .../stat. Prints per run, then the median; with --entries, the
first thread's time per entry in microseconds. Linux only.
"""

import argparse
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import time


def one_run(command, directory):
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        process = subprocess.Popen(command, cwd=directory, stdout=null)
        os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT)
        wall = time.perf_counter() - start
        task = f"/proc/{process.pid}/task/{process.pid}"
        with open(f"{task}/schedstat") as f:
            on_cpu = int(f.read().split()[0]) / 1e9
        with open(f"{task}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        user, system = int(fields[11]) / ticks, int(fields[12]) / ticks
        _, status, usage = os.wait4(process.pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{shlex.join(command)} failed ({os.waitstatus_to_exitcode(status)})")
    return wall, on_cpu, user, system, usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--entries", type=int, help="entries extracted, for the time per entry")
    parser.add_argument("--prefix", default="", help="put before the command, as 'taskset -c 2'")
    parser.add_argument("work")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    # The runs start in fresh directories: paths that name files here are made absolute.
    command = shlex.split(args.prefix) + [os.path.abspath(part) if os.path.exists(part) else part
                                          for part in args.command]
    print(f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print("| run | wall s | first thread on CPU s | its user s | its system s | process CPU s |")
    print("| ---: | ---: | ---: | ---: | ---: | ---: |")
    runs = []
    for i in range(args.runs):
        directory = os.path.join(os.path.abspath(args.work), "loader-run")
        if os.path.exists(directory):
            shutil.rmtree(directory)
        os.makedirs(directory)
        os.sync()
        runs.append(one_run(command, directory))
        shutil.rmtree(directory)
        wall, on_cpu, user, system, total = runs[-1]
        print(f"| {i + 1} | {wall:.3f} | {on_cpu:.3f} | {user:.2f} | {system:.2f} | {total:.2f} |")
    medians = [statistics.median(column) for column in zip(*runs)]
    print(f"| median | {medians[0]:.3f} | {medians[1]:.3f} | {medians[2]:.2f} | {medians[3]:.2f} | "
          f"{medians[4]:.2f} |")
    if args.entries:
        print(f"first thread: {medians[1] / args.entries * 1e6:.2f} us per entry "
              f"(median of {args.runs} runs, {args.entries} entries)")
    print(f"load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
