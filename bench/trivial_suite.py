#!/usr/bin/env python3
"""Wall time of a suite of trivial cases at -j 1 and -j 8.

Every case runs SELECT 1, so a run is almost all fixed cost: instance
starts, the first result's wait, the clean-up at the end. A run at -j 8
should take no longer than one at -j 1: extra workers must not delay the
first result (eight servers starting at once compete for the cores) nor the
end of the run (instances that came too late, directories to remove).

The rounds alternate the worker counts (and, with --compare, the two
builds) so that load changes hit all alike. Besides the wall time, the script
reads the time of the first "[PASS]" line from vantrel's standard error (the
first result) and checks that every run left no server process and an empty
run directory behind.

The figures depend on the cores: run it under taskset to see a smaller
machine (taskset -c 0,1 bench/trivial_suite.py for two cores); the machine
line shows the usable cores.

Usage: bench/trivial_suite.py [--build DIR] [--compare DIR] [--cases 50] [--rounds 9] [--jobs 1,8]
"""

import argparse
import subprocess
import sys
import time

sys.dont_write_bytecode = True
import benchlib  # noqa: E402

CASE = ("SELECT 1;\n", "SELECT 1;\n1\n1\n")


def timed_run(command):
    """(wall seconds, seconds to the first [PASS] line, stderr, exit status)."""
    start = time.perf_counter()
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    first = None
    lines = []
    for line in proc.stderr:
        if first is None and line.startswith("[PASS]"):
            first = time.perf_counter() - start
        lines.append(line)
    status = proc.wait()
    return time.perf_counter() - start, first, "".join(lines), status


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/gcc")
    parser.add_argument("--cases", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--jobs", default="1,8")
    parser.add_argument("--compare", help="another build tree (an older vantrel) measured in the same rounds")
    args = parser.parse_args()
    builds = [args.build] + ([args.compare] if args.compare else [])
    tools = {b: benchlib.Tools(b) for b in builds}
    jobs = [int(j) for j in args.jobs.split(",")]
    runs = [(b, j) for b in builds for j in jobs]

    root = benchlib.make_root("vantrel-trivial-")
    try:
        for i in range(args.cases):
            benchlib.write_case(root, "t", f"c{i:03d}", *CASE)
        print(benchlib.machine_line())
        print(f"{args.cases} cases of SELECT 1, {args.rounds} rounds, medians")
        walls = {run: [] for run in runs}
        firsts = {run: [] for run in runs}
        # One warm-up run of each (page cache, the adapter's data cache).
        for b, j in runs:
            timed_run(benchlib.vantrel_command(tools[b], root, jobs=j))
        for _ in range(args.rounds):
            for b, j in runs:
                wall, first, err, status = timed_run(benchlib.vantrel_command(tools[b], root, jobs=j))
                if status != 0:
                    sys.exit(f"{b} -j {j} run failed:\n{err}")
                leftover = benchlib.live_servers(root)
                if leftover or any((root / "runs").iterdir()):
                    sys.exit(f"{b} -j {j} left servers {leftover} or files in {root / 'runs'}")
                walls[(b, j)].append(wall)
                firsts[(b, j)].append(first)
        for b in builds:
            base = benchlib.median(walls[(b, jobs[0])])
            for j in jobs:
                wall = benchlib.median(walls[(b, j)])
                print(f"{b} -j {j}: wall {wall * 1000:4.0f} ms (min {min(walls[(b, j)]) * 1000:.0f}, "
                      f"max {max(walls[(b, j)]) * 1000:.0f}), first result "
                      f"{benchlib.median(firsts[(b, j)]) * 1000:3.0f} ms, {wall / base:4.2f}x of -j {jobs[0]}")
        print(benchlib.machine_line())
    finally:
        benchlib.remove_root(root)


if __name__ == "__main__":
    main()
