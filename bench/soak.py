#!/usr/bin/env python3
"""Interrupted runs and killed servers, many times over.

Phase 1: COUNT runs of a small suite (-j 2: passing cases, and cases whose
large output mismatches and so writes rejects) get SIGINT at a random moment
between the start and a little after the usual end of a run, sent to
vantrel's process group as a terminal would. After each run:
- no server process of the run is left (pgrep on the temporary root, which
  every server's command line contains);
- every reject is complete: the full output of its case, byte for byte, and
  no temporary ".reject-*" file remains;
- an interrupted run exits 1 with "vantrel: interrupted" and a summary in
  which every case that reached no verdict is INTERRUPTED or NOT RUN (the
  counts add up to the total); a signal that lands after the run ended
  changes nothing, and one that lands before vantrel handles signals ends
  the process by the signal (nothing started yet).

Phase 2: COUNT runs of one case that sleeps between two statements; when the
case starts ("[RUN]"), the server is SIGKILLed after a random delay (its pid
comes from the log of a wrapper dovrix that execs the adapter, which execs
mariadbd). The case must fail, be retried on a new instance and pass:
"[RETRY]" then "[PASS AFTER RETRY]", exit 0, retried=1 recovered=1, two
starts, no server left, no reject.

Usage: bench/soak.py [--build DIR] [COUNT]   (COUNT default 100 per phase)
"""

import argparse
import os
import random
import re
import signal
import subprocess
import sys
import time
from collections import Counter

sys.dont_write_bytecode = True
import benchlib  # noqa: E402

BIG = "abcdefgh" * 20000
MISMATCH_TEST = "sleep 0.2;\nSELECT REPEAT('abcdefgh', 20000) AS r;\n"
MISMATCH_OUTPUT = f"SELECT REPEAT('abcdefgh', 20000) AS r;\nr\n{BIG}\n"
PASSING = ("sleep 0.3;\nSELECT 1 AS one;\n", "SELECT 1 AS one;\none\n1\n")
KILLED_CASE = (
    "SELECT 1 AS a;\nsleep 1;\nSELECT 2 AS b;\n",
    "SELECT 1 AS a;\na\n1\nSELECT 2 AS b;\nb\n2\n",
)
SUITE_CASES = 6


def summary(stderr):
    match = re.search(r"^\[SUMMARY\] (.*)$", stderr, re.M)
    if not match:
        return None
    return {k: v for k, v in (field.split("=", 1) for field in match.group(1).split())}


def leftover_servers(root):
    """Servers of this root still alive right after vantrel ended."""
    return benchlib.live_servers(root)


def clear_runs(root):
    """Failed and interrupted runs keep their run directories; drop them."""
    for entry in (root / "runs").iterdir():
        benchlib.remove_root(entry)


def check_rejects(root, problems):
    rejects = root / "rejects"
    if not rejects.exists():
        return 0
    complete = 0
    for path in rejects.rglob("*"):
        if path.is_dir():
            continue
        if path.name.startswith(".reject-"):
            problems.append(f"temporary reject file left: {path}")
        elif path.read_text() != MISMATCH_OUTPUT:
            problems.append(f"incomplete reject {path} ({path.stat().st_size} bytes)")
        else:
            complete += 1
    return complete


def check_statuses(fields, problems):
    """The counts of an interrupted run add up, with the rest INTERRUPTED/NOT RUN."""
    if fields is None:
        problems.append("no summary line")
        return
    verdicts = sum(int(fields[k]) for k in ("passed", "failed", "skipped", "interrupted", "not_run"))
    if verdicts != int(fields["total"]):
        problems.append(f"summary counts do not add up: {fields}")


def interrupt_phase(tools, count, rng):
    root = benchlib.make_root("vantrel-soak-int-")
    outcomes, problems, rejects_seen = Counter(), [], 0
    try:
        for i in range(SUITE_CASES):
            if i % 3 == 0:
                benchlib.write_case(root, "soak", f"m{i}", MISMATCH_TEST, "SELECT 1;\n")
            else:
                benchlib.write_case(root, "soak", f"p{i}", *PASSING)
        command = benchlib.vantrel_command(tools, root, jobs=2)
        # The usual length of a run bounds the random moments.
        _, usual = benchlib.run_timed(command)
        for run in range(count):
            benchlib.remove_root(root / "rejects")
            delay = rng.uniform(0, usual * 1.2)
            process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       text=True, start_new_session=True)
            time.sleep(delay)
            try:
                os.killpg(process.pid, signal.SIGINT)
            except ProcessLookupError:
                pass
            _, stderr = process.communicate()
            run_problems = []
            leftover = leftover_servers(root)
            if leftover:
                run_problems.append(f"servers left running: {leftover}")
            rejects_seen += check_rejects(root, run_problems)
            if process.returncode == -signal.SIGINT:
                outcome = "ended by SIGINT before signal handling"
            elif "vantrel: interrupted" in stderr:
                outcome = "interrupted"
                if process.returncode != 1:
                    run_problems.append(f"interrupted run exited {process.returncode}")
                check_statuses(summary(stderr), run_problems)
            elif summary(stderr) is not None:
                outcome = "finished before the signal"
                fields = summary(stderr)
                if process.returncode != 1 or fields["failed"] != str(SUITE_CASES // 3):
                    run_problems.append(f"finished run: exit {process.returncode}, {fields}")
            else:
                outcome = "other"
                run_problems.append(f"exit {process.returncode}: {stderr[-500:]}")
            outcomes[outcome] += 1
            problems += [f"interrupt run {run} (after {delay:.2f}s): {p}" for p in run_problems]
            # A lingering server must not spill into the next run's figures.
            for pid in leftover:
                os.kill(pid, signal.SIGKILL)
            clear_runs(root)
        return outcomes, problems, rejects_seen
    finally:
        benchlib.remove_root(root)


def kill_phase(tools, count, rng):
    root = benchlib.make_root("vantrel-soak-kill-")
    outcomes, problems = Counter(), []
    try:
        benchlib.write_case(root, "soak", "killed", *KILLED_CASE)
        log = root / "starts.log"
        wrapper = benchlib.write_wrapper(root / "dovrix-wrapper", tools.dovrix, log)
        command = benchlib.vantrel_command(tools, root, dovrix=wrapper, jobs=1)
        for run in range(count):
            log.unlink(missing_ok=True)
            benchlib.remove_root(root / "rejects")
            process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       text=True, start_new_session=True)
            seen = []
            for line in process.stderr:
                seen.append(line)
                if line.startswith("[RUN]"):
                    break
            delay = rng.uniform(0.05, 0.9)
            time.sleep(delay)
            starts = benchlib.read_starts(log)
            if starts:
                try:
                    os.kill(starts[-1][0], signal.SIGKILL)
                except ProcessLookupError:
                    pass
            _, rest = process.communicate()
            stderr = "".join(seen) + rest
            run_problems = []
            leftover = leftover_servers(root)
            if leftover:
                run_problems.append(f"servers left running: {leftover}")
            if (root / "rejects").exists():
                run_problems.append("a reject was written for a lost connection")
            fields = summary(stderr) or {}
            starts = benchlib.read_starts(log)
            if ("[RETRY]" in stderr and "[PASS AFTER RETRY]" in stderr and process.returncode == 0
                    and fields.get("retried") == "1" and fields.get("recovered") == "1" and len(starts) == 2):
                outcomes["failed, retried on a new instance, passed"] += 1
            else:
                outcomes["other"] += 1
                run_problems.append(f"exit {process.returncode}, starts {len(starts)}: {stderr[-800:]}")
            problems += [f"kill run {run} (after {delay:.2f}s): {p}" for p in run_problems]
            for pid in leftover:
                os.kill(pid, signal.SIGKILL)
            clear_runs(root)
        return outcomes, problems
    finally:
        benchlib.remove_root(root)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/gcc")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("count", nargs="?", type=int, default=100, help="runs per phase")
    args = parser.parse_args()
    tools = benchlib.Tools(args.build)
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)

    print(benchlib.machine_line())
    print(f"seed {seed}, {args.count} runs per phase")
    start = time.monotonic()
    outcomes, problems, rejects = interrupt_phase(tools, args.count, rng)
    print(f"SIGINT at random moments: {args.count} runs, "
          + ", ".join(f"{k}: {v}" for k, v in sorted(outcomes.items()))
          + f"; complete rejects seen {rejects}; problems {len(problems)}")
    kill_outcomes, kill_problems = kill_phase(tools, args.count, rng)
    print(f"server SIGKILLed mid-case: {args.count} runs, "
          + ", ".join(f"{k}: {v}" for k, v in sorted(kill_outcomes.items()))
          + f"; problems {len(kill_problems)}")
    for problem in problems + kill_problems:
        print("  " + problem)
    print(f"took {time.monotonic() - start:.0f}s")
    print(benchlib.machine_line())
    sys.exit(1 if problems or kill_problems else 0)


if __name__ == "__main__":
    main()
