#!/usr/bin/env python3
"""Wall time of a server-bound suite at -j 1, 2, 4 and 8.

Every case runs one CPU-bound statement, SELECT BENCHMARK(n, SHA2(...)), with
n calibrated so that the server computes for about --seconds on an idle
core. The work is in the server, not in vantrel, so the suite shows how well
parallel workers (each with its own instance) use the cores. The script
prints the wall time of each worker count, the speedup against -j 1 and the
goal 0.85 * min(N, cores).

Usage: bench/parallel_scaling.py [--build DIR] [--cases 16] [--seconds 1] [--jobs 1,2,4,8]
"""

import argparse
import os
import sys
import time

sys.dont_write_bytecode = True
import benchlib  # noqa: E402


def busy_statement(count):
    return f"SELECT BENCHMARK({count}, SHA2('vantrel', 256)) AS busy;\n"


def calibrate(tools, root, seconds):
    """The BENCHMARK count that keeps one server thread busy for SECONDS."""
    with benchlib.StandaloneInstance(tools, root / "calibration") as instance:
        count = 100_000
        while True:
            start = time.perf_counter()
            instance.query(busy_statement(count))
            took = time.perf_counter() - start
            if took > 0.25:
                return max(1, int(count * seconds / took))
            count *= 4


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/gcc")
    parser.add_argument("--cases", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=1.0, help="server time per case")
    parser.add_argument("--jobs", default="1,2,4,8")
    args = parser.parse_args()
    tools = benchlib.Tools(args.build)
    jobs = [int(j) for j in args.jobs.split(",")]
    cores = len(os.sched_getaffinity(0))

    root = benchlib.make_root("vantrel-parallel-")
    try:
        count = calibrate(tools, root, args.seconds)
        statement = busy_statement(count)
        for i in range(args.cases):
            benchlib.write_case(root, "busy", f"c{i:02d}", statement, statement + "busy\n0\n")
        print(benchlib.machine_line())
        print(f"{args.cases} cases of {statement.strip()} (~{args.seconds:g}s of server time each)")
        walls = {}
        for j in jobs:
            done, wall = benchlib.run_timed(benchlib.vantrel_command(tools, root, jobs=j))
            if done.returncode != 0:
                sys.exit(f"-j {j} run failed:\n{done.stderr}")
            walls[j] = wall
            speedup = walls[jobs[0]] / wall
            if j == jobs[0]:
                print(f"-j {j}: wall {wall:6.2f}s  (baseline)")
                continue
            goal = 0.85 * min(j, cores) / min(jobs[0], cores)
            verdict = "meets goal" if speedup >= goal else "below goal"
            print(f"-j {j}: wall {wall:6.2f}s  speedup {speedup:4.2f}x  goal {goal:4.2f}x "
                  f"(0.85*min({j},{cores}) vs -j {jobs[0]}): {verdict}")
        print(benchlib.machine_line())
    finally:
        benchlib.remove_root(root)


if __name__ == "__main__":
    main()
