#!/usr/bin/env python3
"""Cost of the state check: wall time of the same run with check-state off and on.

By default the run is a suite of trivial cases (SELECT 1), where the check's
snapshot after every case is most visible next to the case itself. With
--root the run is an existing test root (a conformance root of one of
MariaDB's suites, say); its vantrel.yaml gets a check-state line per run and
is restored at the end, so it must not set check-state itself.

The rounds alternate the modes so that load changes hit both alike; the
figures are medians, and the ratio on/off is taken within the same rounds.
Besides the wall time the script prints each mode's counts from the
[SUMMARY] line (a check that fails cases shows there) and the cases the
check flagged (LEFT BEHIND).

With --compare OLD_BUILD the check of a second build tree (an older
vantrel) runs in the same rounds, so that both costs are measured under the
same load.

Usage: bench/state_check.py [--build DIR] [--compare DIR] [--cases 200] [--rounds 5] [--jobs 1]
       bench/state_check.py --root DIR [--jobs 4] [--rounds 3]
"""

import argparse
import re
import sys
from pathlib import Path

sys.dont_write_bytecode = True
import benchlib  # noqa: E402

CASE = ("SELECT 1;\n", "SELECT 1;\n1\n1\n")


def summary_counts(err):
    found = re.search(r"^\[SUMMARY\] (.*)$", err, re.M)
    if not found:
        return "no summary"
    keep = ("passed", "failed", "skipped")
    return " ".join(p for p in found.group(1).split() if p.split("=")[0] in keep)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/gcc")
    parser.add_argument("--compare", help="a second build tree whose check runs in the same rounds")
    parser.add_argument("--root", help="an existing test root to run instead of trivial cases")
    parser.add_argument("--cases", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=1)
    args = parser.parse_args()
    tools = benchlib.Tools(args.build)
    runs_of = [("fail", tools)]
    if args.compare:
        runs_of.append(("fail(compare)", benchlib.Tools(args.compare)))
    modes = ("off",) + tuple(name for name, _ in runs_of)
    tools_of = {"off": tools, **dict(runs_of)}

    if args.root:
        root = Path(args.root).resolve()
        runs = benchlib.make_root("vantrel-state-runs-") / "runs"
        what = f"test root {root}"
    else:
        root = benchlib.make_root("vantrel-state-check-")
        runs = root / "runs"
        for i in range(args.cases):
            benchlib.write_case(root, "t", f"c{i:03d}", *CASE)
        what = f"{args.cases} cases of SELECT 1"
    config = root / "vantrel.yaml"
    original = config.read_text() if config.exists() else None
    if original is not None and re.search(r"^check-state\s*:", original, re.M):
        sys.exit(f"{config} sets check-state already")

    walls = {m: [] for m in modes}
    counts = {}
    flagged = {}
    try:
        print(benchlib.machine_line())
        print(f"{what}, -j {args.jobs}, {args.rounds} rounds, medians")
        def command(mode):
            t = tools_of[mode]
            return [
                str(t.vantrel), "--dovrix", str(t.dovrix), "--run-dir", str(runs),
                "--test-root", str(root), "-j", str(args.jobs),
            ]

        def set_mode(mode):
            config.write_text((original or "") + f"\ncheck-state: {mode.split('(')[0]}\n")

        for mode in modes:  # warm-up: page cache, the adapter's data cache
            set_mode(mode)
            benchlib.run_timed(command(mode))
        for _ in range(args.rounds):
            for mode in modes:
                set_mode(mode)
                done, wall = benchlib.run_timed(command(mode))
                if not args.root and done.returncode != 0:
                    sys.exit(f"check-state {mode} run failed:\n{done.stderr}")
                walls[mode].append(wall)
                counts[mode] = summary_counts(done.stderr)
                left = re.search(r"^LEFT BEHIND: (.*)$", done.stderr, re.M)
                flagged[mode] = left.group(1) if left else ""
                for kept in runs.glob("vantrel-*"):
                    benchlib.remove_root(kept)
        off = benchlib.median(walls["off"])
        for mode in modes:
            wall = benchlib.median(walls[mode])
            print(f"check-state {mode:4}: wall {wall:7.3f} s (min {min(walls[mode]):.3f}, "
                  f"max {max(walls[mode]):.3f}), {wall / off:5.3f}x of off; {counts[mode]}")
        for mode in modes[1:]:
            ratios = sorted(on / off for on, off in zip(walls[mode], walls["off"]))
            print(f"per-round ratio {mode}/off: median {benchlib.median(ratios):.3f} "
                  f"(min {ratios[0]:.3f}, max {ratios[-1]:.3f})")
            if not args.root:
                per_case = (benchlib.median(walls[mode]) - off) / args.cases * 1000
                print(f"check cost per case, {mode}: {per_case:.2f} ms")
        for mode in modes[1:]:
            if flagged.get(mode):
                print(f"flagged by the check, {mode}: {flagged[mode]}")
        print(benchlib.machine_line())
    finally:
        if original is None:
            config.unlink(missing_ok=True)
        else:
            config.write_text(original)
        if args.root:
            benchlib.remove_root(runs.parent)
        else:
            benchlib.remove_root(root)


if __name__ == "__main__":
    main()
