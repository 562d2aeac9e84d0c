#!/usr/bin/env python3
"""Cost of a failing case against the same case passing.

A case selects N rows (SELECT over seq_1_to_N with a wide column). Its
output is compared with two expected results: the right one (the case
passes) and one that differs in a single line in the middle (the case fails,
writes its reject and its diff). Both run through vantrel on the same
stand-alone instance (--server, --retries 0, -j 1), so that vantrel's own
work is what differs and its peak memory is its own, not a server's. The
rounds alternate passing and failing runs; the figures are medians of wall
time, user time and peak resident memory (GNU time's %M), and the
ratios fail/pass. With several sizes the failing case's growth from the
smallest to the largest size is printed too; linear work grows like the
sizes.

The goal: a failing case within 1.2x the time and memory of the passing
one, at every size.

Usage: bench/failing_case.py [--build DIR] [--rows 100000,1000000] [--rounds 5]
"""

import argparse
import subprocess
import sys

sys.dont_write_bytecode = True
import benchlib  # noqa: E402

WIDTH = 24  # bytes of the padding column of every row


def case_text(rows):
    query = f"SELECT seq, CONCAT('row-', seq, '-', REPEAT('x', {WIDTH})) AS v FROM seq_1_to_{rows};"
    return query + "\n", query


def expected_result(query, rows, broken_line=None):
    parts = [query, "\nseq\tv\n"]
    pad = "x" * WIDTH
    for i in range(1, rows + 1):
        if i == broken_line:
            parts.append(f"{i}\trow-{i}-{pad}-changed\n")
        else:
            parts.append(f"{i}\trow-{i}-{pad}\n")
    return "".join(parts)


def run_measured(command, scratch):
    """Runs COMMAND; returns (exit status, stderr text, wall s, user s, max RSS MB).

    GNU time measures it: a child forked from this (large) Python process
    would count the pages it shares with it in its peak memory.
    """
    figures = scratch / "time.out"
    done = subprocess.run(
        ["/usr/bin/time", "-f", "%e %U %M", "-o", str(figures), *command],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    wall, user, rss_kb = figures.read_text().split()[-3:]
    return done.returncode, done.stderr, float(wall), float(user), int(rss_kb) / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/gcc")
    parser.add_argument("--rows", default="100000,1000000")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    tools = benchlib.Tools(args.build)
    sizes = [int(n) for n in args.rows.split(",")]

    print(benchlib.machine_line())
    root = benchlib.make_root("vantrel-failing-case-")
    try:
        for rows in sizes:
            test, query = case_text(rows)
            benchlib.write_case(root, "t", f"pass{rows}", test, expected_result(query, rows))
            benchlib.write_case(root, "t", f"fail{rows}", test, expected_result(query, rows, rows // 2))
        with benchlib.StandaloneInstance(tools, root / "server") as server:
            extra = ["--server", f"127.0.0.1:{server.port}", "--retries", "0"]
            figures = {}
            for rows in sizes:
                for kind in ("pass", "fail"):
                    figures[(rows, kind)] = []
            for _ in range(args.rounds):
                for rows in sizes:
                    for kind in ("pass", "fail"):
                        command = [
                            str(tools.vantrel),
                            "--run-dir", str(root / "runs"),
                            "--test-root", str(root),
                            *extra,
                            f"t.{kind}{rows}",
                        ]
                        code, err, wall, user, rss = run_measured(command, root)
                        if (code == 0) != (kind == "pass"):
                            sys.exit(f"{kind}{rows}: unexpected exit status {code}:\n{err}")
                        if kind == "fail" and "-changed" not in err:
                            sys.exit(f"fail{rows}: the changed line is not in the diff:\n{err}")
                        figures[(rows, kind)].append((wall, user, rss))
        print(f"{args.rounds} rounds, medians; wall s / user s / max RSS MB")
        for rows in sizes:
            line = [f"{rows:>8} rows:"]
            medians = {}
            for kind in ("pass", "fail"):
                runs = figures[(rows, kind)]
                medians[kind] = [benchlib.median([r[i] for r in runs]) for i in range(3)]
                wall, user, rss = medians[kind]
                line.append(f"{kind} {wall:.3f} / {user:.3f} / {rss:.1f}")
            p, f = medians["pass"], medians["fail"]
            line.append(f"ratio fail/pass: wall {f[0] / p[0]:.2f}x, memory {f[2] / p[2]:.2f}x")
            print("  ".join(line))
        if len(sizes) > 1:
            small, large = sizes[0], sizes[-1]
            fs = [benchlib.median([r[i] for r in figures[(small, "fail")]]) for i in range(2)]
            fl = [benchlib.median([r[i] for r in figures[(large, "fail")]]) for i in range(2)]
            print(
                f"failing case from {small} to {large} rows ({large / small:.0f}x the size): "
                f"wall {fl[0] / fs[0]:.1f}x, user {fl[1] / fs[1]:.1f}x"
            )
        print(benchlib.machine_line())
    finally:
        benchlib.remove_root(root)


if __name__ == "__main__":
    main()
