#!/usr/bin/env python3
"""Per-statement cost of a case run through vantrel against the bare client.

One case holds STATEMENTS small statements (an INSERT and a point SELECT by
primary key, alternately) between a CREATE TABLE and a DROP TABLE; an empty
case holds only the CREATE and the DROP. Debian's stock client runs the same
statements in batch mode (mariadb --batch < file) against one instance that
the adapter started with vantrel's default parameters, once over the Unix
socket and once over TCP on 127.0.0.1 (vantrel's case sessions use TCP).

Both tools work on an equally warm instance. The client's instance has run
the whole batch before the first measured round. vantrel starts a fresh
instance per run, so every vantrel run (-j 1) first runs a warm-up case that
holds the same statements as the big case, and then the measured case on the
same instance: a fresh server runs its first statements measurably slower
(table and thread caches, allocator arenas), which would otherwise be
charged to vantrel.

Each tool's fixed cost is the empty case's time and is subtracted; what
remains, divided by the number of statements, is the per-statement cost. For
vantrel that is done twice: with the wall times of the runs (warm-up and
empty case against warm-up and big case, so that process start, instance
start and warm-up cancel out) and with the measured case's own duration from
--timings, a figure with less noise. The rounds interleave the tools so that
load changes hit both alike; the medians are printed.

Usage: bench/case_overhead.py [--build DIR] [--statements N] [--rounds R]
"""

import argparse
import subprocess
import sys
import time

sys.dont_write_bytecode = True
import benchlib  # noqa: E402

CREATE = "CREATE TABLE t1 (id INT PRIMARY KEY, v VARCHAR(32));\n"
# The case that warms a fresh instance up before the measured case.
WARM_UP = "bench.warm"
DROP = "DROP TABLE t1;\n"


def statements(count):
    """The statement lines and the rows that the SELECTs return."""
    lines, rows = [], []
    for i in range(count):
        key = i // 2 + 1
        if i % 2 == 0:
            lines.append(f"INSERT INTO t1 VALUES ({key}, 'row {key}');\n")
        else:
            lines.append(f"SELECT v FROM t1 WHERE id = {key};\n")
            rows.append(f"row {key}")
    return lines, rows


def expected_result(lines):
    """The .result vantrel must produce: each statement echoed, then its rows."""
    out = [CREATE]
    for line in lines:
        out.append(line)
        if line.startswith("SELECT"):
            key = line.rstrip(";\n").rsplit(" ", 1)[1]
            out.append(f"v\nrow {key}\n")
    out.append(DROP)
    return "".join(out)


def vantrel_run(tools, root, case):
    """Wall seconds of one vantrel run of the warm-up case and then CASE on
    the same instance, and CASE's own duration."""
    timings = root / f"timings-{case}.txt"
    # Without earlier durations the queue keeps the selection order.
    timings.unlink(missing_ok=True)
    command = benchlib.vantrel_command(tools, root, extra=["--timings", str(timings)],
                                       cases=[WARM_UP, case])
    done, wall = benchlib.run_timed(command)
    if done.returncode != 0 or done.stderr.count("[PASS]") != 2:
        sys.exit(f"vantrel run of {WARM_UP} and {case} did not pass:\n{done.stderr}")
    durations = {}
    for line in timings.read_text().splitlines():
        if line and not line.startswith("#"):
            seconds, name = line.split("\t", 1)
            durations[name] = float(seconds)
    return wall, durations[case]


def client_run(instance, batch, tcp, output):
    with open(batch) as stdin, open(output, "w") as stdout:
        start = time.perf_counter()
        done = subprocess.run(instance.client(tcp), stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, text=True)
        wall = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"mariadb client failed: {done.stderr}")
    return wall


def check_client_output(output, rows):
    """The client must have done the same work: every SELECT returned its row."""
    got = [line for line in output.read_text().splitlines() if line != "v"]
    if got != rows:
        sys.exit(f"the client's output in {output} does not hold the {len(rows)} expected rows")


def per_statement_us(big, empty, count):
    return (benchlib.median(big) - benchlib.median(empty)) / count * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/gcc", help="build tree with vantrel and dovrix-mariadb")
    parser.add_argument("--statements", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--keep", action="store_true", help="keep the temporary test root")
    args = parser.parse_args()
    tools = benchlib.Tools(args.build)

    root = benchlib.make_root("vantrel-case-overhead-")
    try:
        lines, rows = statements(args.statements)
        benchlib.write_case(root, "bench", "empty", CREATE + DROP, CREATE + DROP)
        benchlib.write_case(root, "bench", "many", CREATE + "".join(lines) + DROP, expected_result(lines))
        benchlib.write_case(root, "bench", "warm", CREATE + "".join(lines) + DROP, expected_result(lines))
        empty_batch, many_batch = root / "empty.sql", root / "many.sql"
        empty_batch.write_text(CREATE + DROP)
        many_batch.write_text(CREATE + "".join(lines) + DROP)

        print(benchlib.machine_line())
        print(f"{args.statements} statements, {args.rounds} rounds, medians")
        # A warm-up of each tool, which also proves the expected result right.
        vantrel_run(tools, root, "bench.many")
        results = {k: [] for k in ("v_wall_empty", "v_wall_many", "v_case_empty", "v_case_many",
                                   "s_empty", "s_many", "t_empty", "t_many")}
        with benchlib.StandaloneInstance(tools, root / "client-instance") as instance:
            client_run(instance, many_batch, False, root / "client.out")
            check_client_output(root / "client.out", rows)
            for _ in range(args.rounds):
                wall, case = vantrel_run(tools, root, "bench.empty")
                results["v_wall_empty"].append(wall)
                results["v_case_empty"].append(case)
                wall, case = vantrel_run(tools, root, "bench.many")
                results["v_wall_many"].append(wall)
                results["v_case_many"].append(case)
                for tcp, key in ((False, "s"), (True, "t")):
                    results[f"{key}_empty"].append(client_run(instance, empty_batch, tcp, root / "client.out"))
                    results[f"{key}_many"].append(client_run(instance, many_batch, tcp, root / "client.out"))
                check_client_output(root / "client.out", rows)

        n = args.statements
        med = {k: benchlib.median(v) for k, v in results.items()}
        v_wall = per_statement_us(results["v_wall_many"], results["v_wall_empty"], n)
        v_case = per_statement_us(results["v_case_many"], results["v_case_empty"], n)
        sock = per_statement_us(results["s_many"], results["s_empty"], n)
        tcp = per_statement_us(results["t_many"], results["t_empty"], n)
        print(f"vantrel wall:        empty case {med['v_wall_empty']:.3f}s, {n} statements {med['v_wall_many']:.3f}s "
              f"(each after a warm-up case)")
        print(f"vantrel case time:   empty case {med['v_case_empty']:.3f}s, {n} statements {med['v_case_many']:.3f}s (--timings)")
        print(f"client over socket:  empty batch {med['s_empty']:.3f}s, {n} statements {med['s_many']:.3f}s")
        print(f"client over TCP:     empty batch {med['t_empty']:.3f}s, {n} statements {med['t_many']:.3f}s")
        print(f"per statement: vantrel {v_wall:.1f}us (wall) / {v_case:.1f}us (case time), "
              f"client {sock:.1f}us (socket) / {tcp:.1f}us (TCP)")
        print(f"ratio vantrel/client (socket): {v_wall / sock:.2f}x wall, {v_case / sock:.2f}x case time")
        print(f"ratio vantrel/client (TCP):    {v_wall / tcp:.2f}x wall, {v_case / tcp:.2f}x case time")
        print("goal: at most 1.00x")
        print(benchlib.machine_line())
    finally:
        if args.keep:
            print(f"test root kept: {root}")
        else:
            benchlib.remove_root(root)


if __name__ == "__main__":
    main()
