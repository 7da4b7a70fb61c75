#!/usr/bin/env python3
"""How `radikon stem -j N` scales: the command on a long English text in one
process and in 2, 4 and 8 worker processes and one per CPU (-j 0), with each
run's wall time and the main process's own CPU time (reading, handing out and
writing), which bounds what more workers can gain.

    make bench-jobs                          writes bench/results/jobs.json
    make bench-jobs ARGS="--copies 20"       a shorter text

The text is the English corpus text COPIES times over, written to
bench/build/; the output goes to /dev/null. Every repetition runs each case
once, in an order that rotates from one repetition to the next; each case
keeps its fastest run. Run it pinned to the CPUs it may use (taskset): -j 0
starts one worker for each.
"""

import argparse
import json
import os
import sys
from pathlib import Path

import command_line  # bench/command_line.py, beside this file
import run  # bench/run.py, beside this file

CASES = {"one process": (), "-j 2": ("-j", "2"), "-j 4": ("-j", "4"), "-j 8": ("-j", "8"), "-j 0": ("-j", "0")}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--copies", type=int, default=71, help="times the English text is repeated (default: %(default)s)")
    ap.add_argument("--reps", type=int, default=3, help="runs of each case (default: %(default)s)")
    ap.add_argument("--corpus", default=str(run.CORPUS))
    args = ap.parse_args(argv)
    source = Path(args.corpus) / "english.txt"
    if not source.is_file():
        sys.exit(f"bench-jobs: no {source}")
    text = run.BUILD / f"english-{args.copies}-times.txt"
    run.BUILD.mkdir(parents=True, exist_ok=True)
    text.write_bytes(source.read_bytes() * args.copies)
    runs = {case: [] for case in CASES}
    order = list(CASES)
    try:
        for rep in range(args.reps):
            for case in order[rep % len(order):] + order[:rep % len(order)]:
                command = command_line.radikon_command(text, *CASES[case], "-o", os.devnull)
                runs[case].append(command_line.measured_run(command))
        size = text.stat().st_size
    finally:
        text.unlink()
    env = run.environment()
    results = {
        "environment": {key: env[key] for key in ("date", "radikon", "libstemmer", "python", "cpu", "cores")},
        "cpus": len(os.sched_getaffinity(0)), "copies": args.copies, "bytes": size, "reps": args.reps,
        "best": {case: min(r, key=lambda m: m["seconds"]) for case, r in runs.items()},
        "runs": runs,
    }
    run.atomic_write(run.RESULTS / "jobs.json", json.dumps(results, indent=1) + "\n")
    for case, best in results["best"].items():
        print(f"  {case:<12} {best['seconds']:6.2f} s, main process {best['cpu_seconds']:.2f} s of CPU")
    print("bench-jobs: wrote bench/results/jobs.json")


if __name__ == "__main__":
    main()
