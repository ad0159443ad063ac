#!/usr/bin/env python3
"""Times Corepen's whole run against the floor and a per-process loop.

For each population (processes x threads) it starts, inside a fresh PID
namespace of its own, that many processes of that many sleeping threads,
then times in turn, several interleaved times: Corepen, the floor (one walk
over /proc, one sched_setaffinity per thread, linked with the C library
only, as Corepen is) and a loop that starts one small program per process
to set that process's threads, the way a shell loop over `taskset -a -p`
does. Each run moves every thread from all processors to processor 0;
before each, every thread is put back, and after it the threads left off
processor 0 are counted.

  bench.py BUILD_DIR [--runs N] [--out DIR] [--shape 50x40 ...] [--windows BUILD]

With --windows, the Windows exe is timed too, under Wine in a throwaway
prefix: against a floor (one snapshot of the processes, one set of each)
and against the exe without its layer over kernel32.

Prints progress and a table of medians and ratios, and writes results.csv
and results.svg (drawn with matplotlib) into --out (default: this folder).
Ctrl-C stops it and writes what was measured so far. Needs root.
"""
import argparse
import csv
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

# (processes, threads per process, load): "busy" adds a spawner forking a
# child (that lives 300 ms) every 200 us in the namespace; "host" runs a
# busy loop on every processor outside it, the namespace still. The empty
# one is the namespace alone: a run's fixed cost.
SHAPES = [(0, 0, ""), (200, 1, ""), (2000, 1, ""), (50, 40, ""), (4, 1000, ""),
          (1, 4000, ""), (1, 20000, ""), (300, 1, "busy"), (200, 1, "host")]
TOOLS = ["corepen", "floor", "loop"]
NAMES = {"corepen": "Corepen", "floor": "floor", "loop": "per-process loop",
         "plain": "exe without its layer"}
# Times of a millisecond or two, and a busy population's, spread widely:
# those populations are run at least this often.
MANY_RUNS = 101
# Windows, under Wine: processes x threads.
WINDOWS_SHAPES = [(20, 1), (300, 1), (1, 500)]
WINDOWS_TOOLS = ["corepen", "floor", "plain"]


def inside(build, processes, threads, load, runs):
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
    if load == "busy":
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
            check = subprocess.run([helper, "check", "1"], capture_output=True, text=True)
            print(tool, out[0], out[1], len(check.stdout.splitlines()), flush=True)


def busy_loops():
    """A busy loop on every processor, outside the namespace."""
    return [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"], start_new_session=True)
            for _ in range(os.cpu_count())]


def measure(build, processes, threads, load, runs, label):
    """Runs the population's namespace; the times and left-off counts of each tool."""
    command = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
               sys.executable, os.path.abspath(__file__), build, "--inside",
               str(processes), str(threads), load or "-", "--runs", str(runs)]
    loops = busy_loops() if load == "host" else []
    result = {tool: {"times": [], "left": 0} for tool in TOOLS}
    try:
        with subprocess.Popen(command, stdout=subprocess.PIPE, text=True) as namespace:
            done = 0
            for line in namespace.stdout:
                tool, usec, rss, off = line.split()
                result[tool]["times"].append(int(usec) / 1000)
                result[tool]["left"] += int(off)
                result[tool]["rss"] = max(result[tool].get("rss", 0), int(rss))
                done += 1
                if done % (10 * len(TOOLS)) == 0:
                    print(f"  {label}: {done // len(TOOLS)} of {runs} rounds", flush=True)
    finally:
        for loop in loops:
            os.killpg(loop.pid, signal.SIGKILL)
            loop.wait()
    return result


def measure_windows(build, helper, processes, threads, runs, timed):
    """In a throwaway Wine prefix: the exe, the floor and the exe without its layer."""
    prefix = tempfile.mkdtemp(prefix="corepen-bench-wine-")
    environment = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree,mshtml=")
    tag = f"corepen-bench-{os.getpid()}"
    wine = shutil.which("wine")
    commands = {
        "corepen": [wine, os.path.join(build, "corepen.exe"), "0"],
        "floor": [wine, os.path.join(build, "bench", "bench_win_floor.exe"), "0"],
        "plain": [wine, os.path.join(build, "bench", "corepen_plain.exe"), "0"],
    }
    result = {tool: {"times": [], "left": 0} for tool in WINDOWS_TOOLS}
    try:
        subprocess.run(["wineboot", "--init"], env=environment, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(processes):
            subprocess.run([wine, helper, "spawn", str(threads), tag], env=environment, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for run in range(runs):
            order = WINDOWS_TOOLS[run % 3:] + WINDOWS_TOOLS[:run % 3]
            for tool in order:
                subprocess.run(commands["floor"][:2] + [str(cpu) for cpu in range(os.cpu_count())],
                               env=environment, check=True, stdout=subprocess.DEVNULL)
                out = subprocess.run([timed] + commands[tool], env=environment, check=True,
                                     capture_output=True, text=True).stdout.split()
                check = subprocess.run([wine, helper, "check", "1"], env=environment,
                                       capture_output=True, text=True)
                result[tool]["times"].append(int(out[0]) / 1000)
                result[tool]["left"] += len(check.stdout.splitlines())
    finally:
        subprocess.run(["pkill", "-9", "-f", tag])
        subprocess.run(["wineserver", "-k"], env=environment, stderr=subprocess.DEVNULL)
        shutil.rmtree(prefix, ignore_errors=True)
    return result


def name(processes, threads, load):
    """As --shape takes it: 50x40, 300x1busy, 200x1host, empty."""
    return "empty" if not processes else f"{processes}x{threads}{load}"


def label(processes, threads, load):
    suffix = {"": "", "busy": " busy", "host": " still, busy host"}[load]
    return "empty" if not processes else f"{processes} x {threads}{suffix}"


def machine():
    model = "unknown processor"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{os.cpu_count()} x {model}, Linux {platform.release()}"


def plot(rows, path):
    """Each population's runs as dots, a tool a column, with the threads
    each left off the mask; a panel a population, as an SVG."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    columns = 3
    lines = (len(rows) + columns - 1) // columns
    figure, panels = plt.subplots(lines, columns, figsize=(4 * columns, 3.2 * lines), squeeze=False)
    for panel, row in zip(panels.flat, rows):
        tools = row["tools"]
        for x, tool in enumerate(tools):
            times = row["times"][tool]
            spread = [x + (i % 7 - 3) * 0.03 for i in range(len(times))]
            panel.scatter(spread, times, s=6, alpha=0.5)
            panel.hlines(statistics.median(times), x - 0.25, x + 0.25, color="black")
        panel.set_xticks(range(len(tools)))
        panel.set_xticklabels([f"{NAMES[tool]}\nleft off: {row['left'][tool]}" for tool in tools],
                              fontsize=7)
        panel.set_ylim(bottom=0)
        panel.set_ylabel("ms", fontsize=8)
        panel.set_title(row["shape"], fontsize=9)
    for panel in list(panels.flat)[len(rows):]:
        panel.axis("off")
    figure.suptitle("Moving every thread to processor 0: each run a dot, the line its median.\n"
                    "The floor walks /proc once and sets each thread once, nothing else: what the "
                    "work costs, not a tool; it leaves behind what is born during its run.",
                    fontsize=9)
    figure.tight_layout()
    figure.savefig(path, format="svg")
    plt.close(figure)


def report(row):
    tools = row["tools"]
    medians = {tool: statistics.median(row["times"][tool]) for tool in tools}
    ratios = " ".join(f"{tool}/floor {medians[tool] / medians['floor']:.2f}" for tool in tools
                      if tool != "floor")
    left = ", ".join(f"{tool} {row['left'][tool]}" for tool in tools)
    print(f"{row['shape']:>28}: " + " ".join(f"{tool} {medians[tool]:.1f} ms" for tool in tools) +
          f"; {ratios}; left off: {left}", flush=True)
    return {"shape": row["shape"], **{f"{tool}_ms": medians[tool] for tool in tools},
            **{f"{tool}_over_floor": medians[tool] / medians["floor"] for tool in tools},
            **{f"{tool}_left_off": row["left"][tool] for tool in tools}}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--shape", action="append", default=[],
                        help="run only this shape, as 50x40, 300x1busy, 200x1host or empty "
                             "(files are then not written)")
    parser.add_argument("--windows", help="a build of the windows preset, to time under Wine")
    parser.add_argument("--inside", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if args.inside:
        processes, threads, load = args.inside
        inside(build, int(processes), int(threads), "" if load == "-" else load, args.runs)
        return
    print(f"Machine: {machine()}; medians of interleaved runs ({args.runs} a population, "
          f"{MANY_RUNS} for the small and busy ones), whole-process wall time", flush=True)
    rows = []
    chosen = [shape for shape in SHAPES if not args.shape or name(*shape) in args.shape]
    try:
        for processes, threads, load in chosen:
            small = processes * max(threads, 1) <= 200
            runs = max(args.runs, MANY_RUNS) if load or small else args.runs
            shape = label(processes, threads, load)
            print(f"{shape}: {runs} rounds", flush=True)
            result = measure(build, processes, threads, load, runs, shape)
            rows.append({"shape": shape, "tools": TOOLS,
                         "times": {tool: result[tool]["times"] for tool in TOOLS},
                         "left": {tool: result[tool]["left"] for tool in TOOLS}})
            report(rows[-1])
        if args.windows:
            windows = os.path.abspath(args.windows)
            helper = os.path.join(windows, "win_helper.exe")
            timed = os.path.join(build, "bench", "bench_timed")
            for processes, threads in WINDOWS_SHAPES:
                shape = f"Windows {processes} x {threads}"
                print(f"{shape}: {args.runs} rounds under Wine", flush=True)
                result = measure_windows(windows, helper, processes, threads, args.runs, timed)
                rows.append({"shape": shape, "tools": WINDOWS_TOOLS,
                             "times": {tool: result[tool]["times"] for tool in WINDOWS_TOOLS},
                             "left": {tool: result[tool]["left"] for tool in WINDOWS_TOOLS}})
                report(rows[-1])
    except KeyboardInterrupt:
        print("stopped: writing what was measured so far", flush=True)
    if args.shape or not rows:
        return
    os.makedirs(args.out, exist_ok=True)
    table = [report(row) for row in rows]
    with open(os.path.join(args.out, "results.csv"), "w", newline="") as out:
        fields = sorted({field for line in table for field in line}, key=lambda f: (f != "shape", f))
        writer = csv.DictWriter(out, fieldnames=fields)
        writer.writeheader()
        writer.writerows(table)
    plot(rows, os.path.join(args.out, "results.svg"))
    print(f"Wrote results.csv and results.svg in {args.out}")


if __name__ == "__main__":
    main()
