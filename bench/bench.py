#!/usr/bin/env python3
"""Times Corepen's whole run against the floor and a per-process loop.

For each population (processes x threads) it starts, inside a fresh PID
namespace of its own, that many processes of that many sleeping threads,
then times in turn, several interleaved times: Corepen, the floor (one walk
over /proc, one sched_setaffinity per thread) and a loop that starts one
small program per process to set that process's threads, the way a shell
loop over `taskset -a -p` does. Each run moves every thread from all
processors to processor 0; before each, every thread is put back.

  bench.py BUILD_DIR [--runs N] [--out DIR] [--shape 50x40 ...]

Prints a table of medians and ratios, and writes results.csv and
results.svg (drawn with matplotlib) into --out (default: this folder). Needs root.
"""
import argparse
import csv
import os
import platform
import statistics
import subprocess
import sys

# (processes, threads per process, busy): a busy population also has a
# spawner forking a child that lives 300 ms every 200 us. The empty one is
# the namespace alone: a run's fixed cost.
SHAPES = [(0, 0, False), (200, 1, False), (2000, 1, False), (50, 40, False), (4, 1000, False),
          (1, 4000, False), (1, 20000, False), (300, 1, True)]
TOOLS = ["corepen", "floor", "loop"]
# A busy population's times spread widely: it is run at least this often.
BUSY_RUNS = 101


def inside(build, processes, threads, busy, runs):
    """The namespace's first process: start the population, time the tools."""
    helper = os.path.join(build, "thread_helper")
    bench = os.path.join(build, "bench")
    timed = os.path.join(bench, "bench_timed")
    everything = [str(cpu) for cpu in sorted(os.sched_getaffinity(0))]
    if threads <= 1:
        subprocess.run([helper, "idle", str(processes)], check=True)
    else:
        for _ in range(processes):
            subprocess.run([helper, "spawn", str(threads)], check=True, stdout=subprocess.DEVNULL)
    if busy:
        subprocess.run([helper, "pspawner", "200", "100000000", "300"], check=True,
                       stdout=subprocess.DEVNULL)
    commands = {
        "corepen": [os.path.join(build, "corepen"), "0"],
        "floor": [os.path.join(bench, "bench_floor"), "0"],
        "loop": ["/bin/sh", "-c", 'for d in /proc/[0-9]*; do "$0" 0 "${d#/proc/}"; done',
                 os.path.join(bench, "bench_setpid")],
    }
    # What a tool leaves behind slows the one after it (on the busy
    # population, the loop's two thousand short processes): the loop goes
    # first, and Corepen and the floor follow it in turn.
    for run in range(runs):
        order = ["loop", "corepen", "floor"] if run % 2 == 0 else ["loop", "floor", "corepen"]
        for tool in order:
            subprocess.run([os.path.join(bench, "bench_floor")] + everything, check=True)
            out = subprocess.run([timed] + commands[tool], check=True, capture_output=True,
                                 text=True).stdout.split()
            left = off_mask(helper)
            print(tool, out[0], out[1], left, flush=True)


def off_mask(helper):
    """Threads not on processor 0 alone, after a run."""
    check = subprocess.run([helper, "check", "1"], capture_output=True, text=True)
    return len(check.stdout.splitlines())


def measure(build, processes, threads, busy, runs):
    command = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
               sys.executable, os.path.abspath(__file__), build, "--inside",
               str(processes), str(threads), str(int(busy)), "--runs", str(runs)]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    times = {tool: [] for tool in TOOLS}
    peak_kib, left = 0, {tool: 0 for tool in TOOLS}
    for line in out.splitlines():
        tool, usec, rss, off = line.split()
        times[tool].append(int(usec) / 1000)
        left[tool] += int(off)
        if tool == "corepen":
            peak_kib = max(peak_kib, int(rss))
    medians = {tool: statistics.median(times[tool]) for tool in TOOLS}
    return medians, peak_kib, left


def name(processes, threads, busy):
    """As --shape takes it: 50x40, 300x1busy, empty."""
    return "empty" if not processes else f"{processes}x{threads}{'busy' if busy else ''}"


def label(processes, threads, busy):
    return "empty" if not processes else f"{processes} x {threads}" + (" busy" if busy else "")


def machine():
    model = "unknown processor"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{os.cpu_count()} x {model}, Linux {platform.release()}"


def plot(rows, path):
    """Time against each population, on a log scale, as an SVG drawn by matplotlib."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    names = {"corepen": "Corepen", "floor": "floor", "loop": "per-process loop"}
    labels = [row["shape"] for row in rows]
    figure, axes = plt.subplots(figsize=(8, 4.5))
    for tool, marker in zip(TOOLS, "os^"):
        axes.plot(labels, [row[tool] for row in rows], marker=marker, label=names[tool])
    axes.set_yscale("log")
    axes.set_ylabel("whole run, ms (median)")
    axes.set_xlabel("processes x threads per process")
    axes.set_title("Moving every thread to processor 0")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend()
    figure.tight_layout()
    figure.savefig(path, format="svg")
    plt.close(figure)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--shape", action="append", default=[],
                        help="run only this shape, as 50x40, 300x1busy or empty (files are then not written)")
    parser.add_argument("--inside", nargs=3, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if args.inside:
        processes, threads, busy = args.inside
        inside(build, processes, threads, bool(busy), args.runs)
        return
    print(f"Machine: {machine()}; median of {args.runs} interleaved runs, whole-process wall time")
    print(f"{'processes x threads':>20} {'Corepen':>10} {'floor':>10} {'loop':>10} "
          f"{'Corepen/floor':>14} {'loop/floor':>11} {'peak RSS':>9} "
          f"{'left off: Corepen, floor, loop':>32}")
    rows = []
    chosen = [shape for shape in SHAPES if not args.shape or name(*shape) in args.shape]
    for processes, threads, busy in chosen:
        runs = max(args.runs, BUSY_RUNS) if busy else args.runs
        medians, peak_kib, left = measure(build, processes, threads, busy, runs)
        shape = label(processes, threads, busy)
        row = {"shape": shape, "processes": processes, "threads": threads, **medians,
               "ratio": medians["corepen"] / medians["floor"],
               "loop_ratio": medians["loop"] / medians["floor"],
               "peak_rss_kib": peak_kib, "threads_left_off_mask": left["corepen"],
               "floor_left_off": left["floor"], "loop_left_off": left["loop"]}
        rows.append(row)
        print(f"{shape:>20} {medians['corepen']:>8.1f}ms "
              f"{medians['floor']:>8.1f}ms {medians['loop']:>8.1f}ms {row['ratio']:>14.2f} "
              f"{row['loop_ratio']:>11.2f} {peak_kib / 1024:>7.1f}MiB "
              f"{left['corepen']:>12} {left['floor']:>8} {left['loop']:>8}", flush=True)
    if args.shape:
        return
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "results.csv"), "w", newline="") as out:
        writer = csv.DictWriter(out, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    plot(rows, os.path.join(args.out, "results.svg"))
    print(f"Wrote results.csv and results.svg in {args.out}")


if __name__ == "__main__":
    main()
