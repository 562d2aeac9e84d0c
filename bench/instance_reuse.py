#!/usr/bin/env python3
"""How many server instances a run starts, against what the worker rules allow.

vantrel runs each scenario with a wrapper as its dovrix executable; the
wrapper appends one line per start to a log and execs the real adapter. The
rules being checked:

- each worker starts one instance before its first case and keeps it across
  passing, skipped and script-error cases;
- a failure other than a script error tears the instance down; before the
  retry a new one is started at once (one start), and after the second failed
  attempt the instance is gone, so the worker's next case starts another one
  lazily (a second start), unless no case is left for it.

So a case that fails both attempts costs two starts when more cases follow
it, one when it is the last; a script error costs none. The failing cases
come first in selection order and every passing case sleeps a little, so the
queue still holds cases when a failure has been retried.

Usage: bench/instance_reuse.py [--build DIR] [--cases 16] [--workers 4] [--failing 3]
"""

import argparse
import re
import sys
from collections import Counter

sys.dont_write_bytecode = True
import benchlib  # noqa: E402

PASSING = ("sleep 0.4;\nSELECT 1 AS one;\n", "SELECT 1 AS one;\none\n1\n")
MISMATCH = ("SELECT 1 AS one;\n", "SELECT 1 AS one;\none\n2\n")
# A script error (a malformed language command) fails the case without a retry.
SCRIPT_ERROR = ("SELECT 1 AS one;\ninc not_a_variable;\n", "SELECT 1 AS one;\none\n1\n")


def summary(stderr):
    match = re.search(r"^\[SUMMARY\] (.*)$", stderr, re.M)
    if not match:
        return {}
    return {k: v for k, v in (field.split("=", 1) for field in match.group(1).split())}


def scenario(tools, title, cases, workers, failing_kind, failing, failing_last=False):
    """Runs one scenario; returns (starts, expected, summary, per worker starts)."""
    root = benchlib.make_root("vantrel-reuse-")
    try:
        log = root / "starts.log"
        wrapper = benchlib.write_wrapper(root / "dovrix-wrapper", tools.dovrix, log)
        names = [f"p{i:02d}" for i in range(cases - failing)]
        bad = [f"{'z' if failing_last else 'a'}_bad{i}" for i in range(failing)]
        for name in names:
            benchlib.write_case(root, "reuse", name, *PASSING)
        kind = {"mismatch": MISMATCH, "script": SCRIPT_ERROR}.get(failing_kind)
        for name in bad:
            benchlib.write_case(root, "reuse", name, *kind)
        done, wall = benchlib.run_timed(benchlib.vantrel_command(tools, root, dovrix=wrapper, jobs=workers))
        starts = benchlib.read_starts(log)
        fields = summary(done.stderr)
        used_workers = min(workers, cases)
        if failing_kind == "mismatch":
            # The rebuild before each retry, plus a lazy start for the next
            # case unless the failure was the last case of a worker.
            expected = used_workers + 2 * failing - (1 if failing_last and failing else 0)
        else:
            expected = used_workers
        per_worker = Counter(base.rsplit("/", 1)[-1] for _, base in starts)
        leftover = benchlib.live_servers(root)
        return title, len(starts), expected, fields, per_worker, wall, leftover, done
    finally:
        benchlib.remove_root(root)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/gcc")
    parser.add_argument("--cases", type=int, default=16)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--failing", type=int, default=3)
    args = parser.parse_args()
    tools = benchlib.Tools(args.build)
    n, w, r = args.cases, args.workers, args.failing

    print(benchlib.machine_line())
    runs = [
        scenario(tools, f"{n} passing cases, -j {w}", n, w, None, 0),
        scenario(tools, f"{n} cases, {r} mismatching first, -j {w}", n, w, "mismatch", r),
        scenario(tools, f"{n} cases, {r} script errors first, -j {w}", n, w, "script", r),
        scenario(tools, "4 cases, the last one mismatching, -j 1", 4, 1, "mismatch", 1, failing_last=True),
    ]
    bad = 0
    for title, starts, expected, fields, per_worker, wall, leftover, done in runs:
        verdict = "as the rules say" if starts == expected and not leftover else "UNEXPECTED"
        bad += verdict != "as the rules say"
        print(f"{title}: starts={starts} expected={expected} ({verdict}); "
              f"failed={fields.get('failed')} retried={fields.get('retried')} "
              f"startup_errors={fields.get('startup_errors')} exit={done.returncode} wall={wall:.1f}s")
        print("    starts per worker: " + ", ".join(f"{k}={v}" for k, v in sorted(per_worker.items())))
        if leftover:
            print(f"    servers left running: {leftover}")
    print(f"starts vs workers + retried failures: a retried failure costs 2 starts "
          f"(rebuild + lazy start for the next case), 1 when it is a worker's last case")
    print(benchlib.machine_line())
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
