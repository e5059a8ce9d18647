#!/usr/bin/python3
"""Plots the figures scripts/bench measured, from its data folder.

Usage: plot.py DATA OUT

DATA holds the CSV files of one run (lines of figure,group,series,unit,value:
poll.csv, lamps.csv, detect-MODEL.csv, unplugged-N.csv, cpu.csv, testmenu.csv),
Google Benchmark's JSON files and run.txt (the machine and its load). Writes
OUT/perf-poll.png, OUT/perf-lamps.png and OUT/perf-detect.png, and prints the
summary table of what a host pays per call (also DATA/summary.md)."""
import csv
import glob
import json
import os
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter  # noqa: E402

LIBRARY = "#1f5fa8"
RAW = "#9a9a9a"
RAW_REFRESH = "#e08a2c"

LOADS = [
    ("idle", "idle"),
    ("flat_out", "three writers flat out,\nlamp and EXTIO words"),
    ("lamps_flat_out", "three writers flat out,\nlamp words only"),
    ("host_like", "host-like: a lamp and\nan EXTIO word each 16 ms"),
    ("extio_flat_out", "one writer flat out,\nEXTIO words only"),
]
MODELS = [("p2io", "P2IO"), ("dragon", "Dragon"), ("chimera", "Chimera")]


def load(data):
    """figure -> group -> series -> list of values."""
    values = defaultdict(lambda: defaultdict(lambda: defaultdict(list)))
    for path in sorted(glob.glob(os.path.join(data, "*.csv"))):
        with open(path, newline="", encoding="utf-8") as f:
            for row in csv.reader(f):
                if len(row) == 5:
                    figure, group, series, _unit, value = row
                    values[figure][group][series].append(float(value))
    return values


def quantile(values, q):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def run_facts(data):
    facts = {}
    path = os.path.join(data, "run.txt")
    if os.path.exists(path):
        for line in open(path, encoding="utf-8"):
            key, _, value = line.partition(":")
            facts[key.strip()] = value.strip()
    return facts


def caption(facts):
    parts = []
    if "machine" in facts:
        parts.append(facts["machine"])
    if "load before" in facts and "load after" in facts:
        parts.append(f"load average (1, 5, 15 min) {facts['load before']} \u2192 {facts['load after']}")
    if "library as of" in facts:
        parts.append(f"library as of {facts['library as of']}")
    return "; ".join(parts)


def plain_ms(axis):
    axis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
    axis.set_minor_formatter(NullFormatter())


def box(ax, position, values, color, width):
    """A box from p25 to p75 with the median, whiskers to p1 and p99, and the
    longest sample as a triangle."""
    ax.boxplot([values], positions=[position], widths=width, whis=(1, 99), showfliers=False,
               patch_artist=True, manage_ticks=False,
               boxprops=dict(facecolor=color, edgecolor="black", linewidth=0.8),
               medianprops=dict(color="black", linewidth=1.2),
               whiskerprops=dict(linewidth=0.8), capprops=dict(linewidth=0.8))
    ax.plot([position], [max(values)], marker="^", color=color, markeredgecolor="black",
            markeredgewidth=0.5, markersize=6)


def plot_poll(values, facts, out):
    poll = values["poll"]
    fig, ax = plt.subplots(figsize=(10, 5.2), dpi=110)
    series = [("library", "kiv_io_read_pad", LIBRARY),
              ("raw", "raw loop: 1 ms pause + interrupt read", RAW),
              ("raw_refresh", "raw loop: the same + the lamp refresh every 16th poll", RAW_REFRESH)]
    width = 0.24
    for i, (key, _label) in enumerate(LOADS):
        for j, (name, _text, color) in enumerate(series):
            samples = [v / 1000 for v in poll[key][name]]
            if samples:
                box(ax, i + (j - 1) * (width + 0.03), samples, color, width)
    ax.set_xticks(range(len(LOADS)))
    ax.set_xticklabels([label for _, label in LOADS], fontsize=8.5)
    ax.set_yscale("log")
    ax.yaxis.set_major_locator(LogLocator(base=10, subs=(1, 1.5, 2, 3, 5, 7)))
    plain_ms(ax.yaxis)
    ax.set_ylabel("poll period (ms, log scale)")
    ax.grid(axis="y", which="major", color="#dddddd", linewidth=0.6)
    ax.set_axisbelow(True)
    count = len(poll["idle"]["library"])
    fig.suptitle(f"Poll period on the simulated P2IO board, idle and while other host threads send "
                 f"({count} polls a loop)", fontsize=10.5)
    handles = [plt.Rectangle((0, 0), 1, 1, facecolor=c, edgecolor="black", linewidth=0.8) for _, _, c in series]
    handles.append(plt.Line2D([], [], marker="^", color="white", markerfacecolor="white",
                              markeredgecolor="black", markersize=6))
    ax.legend(handles, [t for _, t, _ in series] + ["the longest poll"], fontsize=8, loc="lower center",
              bbox_to_anchor=(0.5, 1.0), ncol=2, frameon=False)
    fig.text(0.5, 0.01, "box: p25\u2013p75, line: p50, whiskers: p1\u2013p99.  " + caption(facts),
             ha="center", fontsize=7.5, color="#444444")
    fig.tight_layout(rect=(0, 0.03, 1, 1))
    fig.savefig(os.path.join(out, "perf-poll.png"))
    plt.close(fig)


def plot_lamps(values, facts, out):
    lamps = values["lamps"]["lamp_words"]
    poll = values["poll"]
    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4.4), dpi=110, gridspec_kw=dict(width_ratios=(1, 1.9)))

    for j, (name, color) in enumerate([("library", LIBRARY), ("raw", RAW)]):
        rates = [1e6 / v for v in lamps[name] if v > 0]
        if rates:
            box(left, j, rates, color, 0.5)
    left.set_xticks([0, 1])
    left.set_xticklabels(["kiv_io_set_lights_p3io", "raw: bulk write\n+ reply read"], fontsize=8.5)
    left.set_ylabel("lamp words a second (one thread, each block of 100)")
    left.set_ylim(bottom=0)
    left.grid(axis="y", color="#dddddd", linewidth=0.6)
    left.set_axisbelow(True)
    left.set_title("One thread sending lamp words", fontsize=10)

    loaded = LOADS[1:]
    positions = range(len(loaded))
    lamp_rates = [(poll[key]["writers_lamp_words"] or [0])[0] for key, _ in loaded]
    extio_rates = [(poll[key]["writers_extio_words"] or [0])[0] for key, _ in loaded]
    right.bar([p - 0.18 for p in positions], lamp_rates, width=0.36, color=LIBRARY, edgecolor="black",
              linewidth=0.6, label="lamp words (kiv_io_set_lights_p3io)")
    right.bar([p + 0.18 for p in positions], extio_rates, width=0.36, color="#7fb36b", edgecolor="black",
              linewidth=0.6, label="EXTIO words (kiv_io_set_lights_extio)")
    for p, value in zip(positions, lamp_rates):
        right.text(p - 0.18, value, f"{value:.0f}", ha="center", va="bottom", fontsize=7.5)
    for p, value in zip(positions, extio_rates):
        right.text(p + 0.18, value, f"{value:.0f}", ha="center", va="bottom", fontsize=7.5)
    right.set_xticks(list(positions))
    right.set_xticklabels([label for _, label in loaded], fontsize=8)
    right.set_ylabel("words a second, all writers together")
    right.grid(axis="y", color="#dddddd", linewidth=0.6)
    right.set_axisbelow(True)
    right.legend(fontsize=8, loc="upper right")
    right.set_title("What the writer threads got through while the poll ran", fontsize=10)
    fig.text(0.5, 0.01, "P2IO, each changed EXTIO word through the pass-through (36 ms pause).  " + caption(facts),
             ha="center", fontsize=7.5, color="#444444")
    fig.tight_layout(rect=(0, 0.03, 1, 1))
    fig.savefig(os.path.join(out, "perf-lamps.png"))
    plt.close(fig)


def plot_detect(values, facts, out):
    detect = values["detect"]
    fig, ax = plt.subplots(figsize=(10, 4.6), dpi=110)
    series = [("init", "kiv_io_init (p50, bar: shortest to longest)", LIBRARY),
              ("raw_open", "raw libusb open sequence (p50)", RAW),
              ("reconnect", "replug \u2192 first answered poll", "#7fb36b"),
              ("reconnect_busy", "the same while a thread sends EXTIO words (worst of 5)", RAW_REFRESH)]
    width = 0.2
    for i, (model, _) in enumerate(MODELS):
        for j, (name, _label, color) in enumerate(series):
            samples = [v / 1000 for v in detect[model][name]]
            if not samples:
                continue
            x = i + (j - 1.5) * width
            middle = quantile(samples, 0.5) if name in ("init", "raw_open") else max(samples)
            error = None
            if name == "init" and len(samples) > 1:
                error = [[middle - min(samples)], [max(samples) - middle]]
            ax.bar([x], [middle], width=width * 0.92, color=color, edgecolor="black", linewidth=0.6,
                   yerr=error, capsize=3, error_kw=dict(linewidth=0.8))
            ax.text(x, middle * 1.08, f"{middle:.0f}" if middle >= 10 else f"{middle:.1f}", ha="center",
                    va="bottom", fontsize=7.5)
    ax.axhline(2100, color="#aa3333", linestyle="--", linewidth=0.8)
    ax.text(-0.45, 2100 * 1.12, "2100 ms: the start-up sequence's pauses (Dragon, Chimera)",
            ha="left", va="bottom", fontsize=7.5, color="#aa3333")
    ax.set_xticks(range(len(MODELS)))
    ax.set_xticklabels([label for _, label in MODELS])
    ax.set_yscale("log")
    ax.set_ylim(0.5, 8000)
    ax.yaxis.set_major_locator(LogLocator(base=10, subs=(1,)))
    plain_ms(ax.yaxis)
    ax.set_ylabel("ms (log scale)")
    ax.grid(axis="y", color="#dddddd", linewidth=0.6)
    ax.set_axisbelow(True)
    handles = [plt.Rectangle((0, 0), 1, 1, facecolor=c, edgecolor="black", linewidth=0.6) for _, _, c in series]
    ax.legend(handles, [t for _, t, _ in series], fontsize=8, loc="lower center", bbox_to_anchor=(0.5, 1.0),
              ncol=2, frameon=False)
    fig.suptitle("Detection and reconnection per board model, simulated cabinet", fontsize=10.5)
    fig.text(0.5, 0.01, caption(facts), ha="center", fontsize=7.5, color="#444444")
    fig.tight_layout(rect=(0, 0.03, 1, 1))
    fig.savefig(os.path.join(out, "perf-detect.png"))
    plt.close(fig)


def benchmark_times(data):
    """Google Benchmark's real time a call in ns, by benchmark name."""
    times = {}
    for path in glob.glob(os.path.join(data, "*.json")):
        with open(path, encoding="utf-8") as f:
            for bench in json.load(f).get("benchmarks", []):
                if bench.get("run_type", "iteration") == "iteration":
                    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[bench.get("time_unit", "ns")]
                    times[bench["name"]] = bench["real_time"] * scale
    return times


def summary(values, data):
    """Markdown: what each call costs the host's thread."""
    poll = values["poll"]
    lamps = values["lamps"]
    cpu = values["cpu"]
    detect = values["detect"]
    unplugged = values["unplugged"]
    gbench = benchmark_times(data)

    def us(v):
        if v >= 1e6:
            return f"{v / 1e6:.2f} s"
        if v >= 1000:
            return f"{v / 1000:.2f} ms" if v < 10000 else f"{v / 1000:.1f} ms"
        return f"{v:.0f} \u00b5s"

    def instructions(call, raw=None):
        all_ = (cpu[call]["all"] or [None])[0]
        own = next((v[0] for name, v in cpu[call].items() if name.startswith("libkivio.so")), None)
        if all_ is None:
            return "\u2013"
        text = f"{all_:.0f} ({own:.0f} in kivio)" if own is not None else f"{all_:.0f}"
        if raw and cpu[raw]["all"]:
            text += f", raw {cpu[raw]['all'][0]:.0f}"
        return text

    def allocations(name):
        value = lamps["allocations"][name]
        return f"{value[0]:.2f}" if value else "\u2013"

    rows = []
    lib, raw = poll["idle"]["library"], poll["idle"]["raw_refresh"]
    if lib and raw:
        rows.append(("`kiv_io_read_pad`, board answering",
                     f"p50 {us(quantile(lib, .5))}, p99 {us(quantile(lib, .99))}",
                     f"p50 {us(quantile(raw, .5))}, p99 {us(quantile(raw, .99))}",
                     instructions("kiv_io_read_pad", "raw poll with refresh"), allocations("read_pad")))
    lib, raw = unplugged["devices_0"]["library"], unplugged["devices_0"]["raw"]
    if lib and raw:
        lines = unplugged["devices_0"]["log_lines"]
        rows.append(("`kiv_io_read_pad`, board unplugged (a detection)",
                     f"p50 {us(quantile(lib, .5))}" + (f", {lines[0]:.0f} log lines" if lines else ""),
                     f"p50 {us(quantile(raw, .5))} (4 bus scans)", "\u2013", "\u2013"))
    lib, raw = lamps["lamp_words"]["library"], lamps["lamp_words"]["raw"]
    if lib and raw:
        rows.append(("`kiv_io_set_lights_p3io`", f"{us(quantile(lib, .5))} a word",
                     f"{us(quantile(raw, .5))} (one exchange)",
                     instructions("kiv_io_set_lights_p3io", "raw exchange"), allocations("set_lights_p3io")))
    lib, raw = lamps["extio_words"]["library"], lamps["extio_words"]["raw"]
    if lib and raw:
        rows.append(("`kiv_io_set_lights_extio`, changed word (P2IO pass-through)", f"p50 {us(quantile(lib, .5))}",
                     f"p50 {us(quantile(raw, .5))} (two exchanges, 36 ms pause)",
                     instructions("kiv_io_set_lights_extio changing", "raw pass-through frame"),
                     allocations("set_lights_extio_changing")))
    unchanged = gbench.get("set_lights_extio_unchanged")
    rows.append(("`kiv_io_set_lights_extio`, unchanged word",
                 f"{unchanged:.0f} ns" if unchanged is not None else "\u2013", "nothing on the wire",
                 instructions("kiv_io_set_lights_extio unchanged"), allocations("set_lights_extio_unchanged")))
    for model, name in MODELS:
        init, raw = detect[model]["init"], detect[model]["raw_open"]
        if init:
            rows.append((f"`kiv_io_init`, {name}", f"p50 {us(quantile(init, .5))}",
                         f"p50 {us(quantile(raw, .5))} (open sequence)",
                         instructions("kiv_io_init + kiv_io_fini (P2IO)") + " with `kiv_io_fini`" if model == "p2io"
                         else "\u2013", "\u2013"))
    if cpu["kiv_io_set_loggers"]["all"]:
        rows.append(("`kiv_io_set_loggers`", "\u2013", "\u2013", instructions("kiv_io_set_loggers"), "\u2013"))

    text = ["| call | time on the calling thread | raw libusb doing the same | instructions a call | "
            "heap allocations a call |", "|---|---|---|---|---|"]
    text += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(text) + "\n"


def main():
    data, out = sys.argv[1:3]
    values = load(data)
    facts = run_facts(data)
    os.makedirs(out, exist_ok=True)
    if values["poll"]:
        plot_poll(values, facts, out)
    if values["lamps"]:
        plot_lamps(values, facts, out)
    if values["detect"]:
        plot_detect(values, facts, out)
    table = summary(values, data)
    with open(os.path.join(data, "summary.md"), "w", encoding="utf-8") as f:
        f.write(table)
    print(table, end="")


main()
