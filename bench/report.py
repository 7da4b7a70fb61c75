"""Tables and the plot for bench/run.py's results (the dict it saves as JSON)."""

import io

import command_line  # bench/command_line.py, beside this file

MB = 1_000_000

# Row order and short names, per workload. Keys not listed come last.
ROWS = [
    ("radikon.stemWords", "Radikon stemWords, default cache"),
    ("radikon.stemWords[warm]", "Radikon stemWords, warm cache"),
    ("radikon.stemWords[cache=0]", "Radikon stemWords, cache off"),
    ("radikon.stemWords[bytes]", "Radikon stemWords, bytes, default cache"),
    ("radikon.stemWords[bytes,warm]", "Radikon stemWords, bytes, warm cache"),
    ("radikon.stemWords[bytes,cache=0]", "Radikon stemWords, bytes, cache off"),
    ("radikon.stemWord loop", "Radikon stemWord loop, default cache"),
    ("radikon.stemWord loop[warm]", "Radikon stemWord loop, warm cache"),
    ("radikon.stemWord loop[cache=0]", "Radikon stemWord loop, cache off"),
    ("radikon.stemWords[cache=100]", "Radikon stemWords, cache 100"),
    ("radikon.stemWords[cache=1000]", "Radikon stemWords, cache 1000"),
    ("radikon.stemWords[cache=100000]", "Radikon stemWords, cache 100000"),
    ("py_rust_stemmers.stem_word loop", "py-rust-stemmers stem_word loop"),
    ("py_rust_stemmers.stem_words", "py-rust-stemmers stem_words"),
    ("py_rust_stemmers.stem_words_parallel", "py-rust-stemmers stem_words_parallel (multi-threaded)"),
    ("snowballstemmer.stemWords", "snowballstemmer stemWords (pure Python)"),
    ("nltk.stem loop", "NLTK SnowballStemmer.stem loop (pure Python)"),
    ("L1", "L1: C++ → libstemmer, no Python (miss floor)"),
    ("L1b", "L1b: C loop in this interpreter (binding floor)"),
    ("L1b[bytes]", "L1b, bytes words (binding floor)"),
    ("L1b[bytes,control]", "L1b, bytes words, a second handle (control)"),
    ("L2", "L2: dict memo lookup (hit floor)"),
    ("radikon.stemWords[warm,reused]", "Radikon stemWords, warm cache, same word objects every pass"),
    ("L2[reused]", "L2: dict memo lookup, same word objects every pass"),
]
NAMES = dict(ROWS)
ORDER = {key: i for i, (key, _) in enumerate(ROWS)}

WORKLOADS = [
    ("text", "Running text (whole text, every token)",
     "Each repetition stems the whole tokenised text; Radikon gets a fresh instance per pass, so its cache starts empty."),
    ("vocab", "Unique vocabulary (each distinct word once: the cache cannot help)",
     "The distinct words of the same text, in order of first appearance."),
    ("hits", "Every word a cache hit (warm instance)",
     "The 1000 most frequent English words in text order, cycled; the instance has seen them all before timing starts."),
    ("excerpt", "Running-text excerpt against the pure-Python stemmers",
     "The first words of each text (the pure-Python stemmers are too slow for whole books); fresh Radikon instance."),
]


def name(key):
    return NAMES.get(key, key)


def ns(v):
    return f"{v:,.0f}" if v >= 100 else f"{v:.1f}"


def rx(v):
    return f"{v:.0f}" if v >= 100 else f"{v:.1f}" if v >= 10 else f"{v:.2f}"


def cell(s, fmt):
    return f"{fmt(s['median'])} ({fmt(s['min'])}–{fmt(s['max'])})"


def languages(results, workload):
    return list(results["workloads"].get(workload, {}))


def keys(results, workload):
    found = {}
    for lang in languages(results, workload):
        for k in results["workloads"][workload][lang]["cases"]:
            found.setdefault(k, None)
    return sorted(found, key=lambda k: (ORDER.get(k, len(ORDER)), k))


def table(header, rows):
    """Markdown table; the first column left-aligned, the rest right. A | in a
    cell, inside a code span too, would end the cell: it is escaped."""
    def line(cells):
        return "| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |"
    out = [line(header), "| --- |" + " ---: |" * (len(header) - 1)]
    out += [line(r) for r in rows]
    return "\n".join(out)


def workload_tables(results, workload, fmt_ns=ns):
    langs = languages(results, workload)
    data = results["workloads"][workload]
    time_rows, ratio_rows = [], []
    for k in keys(results, workload):
        t, r = [name(k)], [name(k)]
        for lang in langs:
            c = data[lang]["cases"].get(k)
            t.append(cell(c["ns_per_word"], fmt_ns) if c else "–")
            if c and k == data[lang]["reference"]:
                r.append("**1 (reference)**")
            else:
                r.append(cell(c["ratio_to_reference"], rx) if c else "–")
        time_rows.append(t)
        ratio_rows.append(r)
    return langs, time_rows, ratio_rows


def verdict_word(met):
    return "**met**" if met else "not measured" if met is None else "**NOT met**"


def target_rows(t):
    for row in t["rows"]:
        if row["min"] is None:
            fig = f"{row['median']:.2f} {t['unit']}"
        else:
            fig = f"{row['median']:.2f}× ({row['min']:.2f}–{row['max']:.2f})"
        yield row["what"], fig, "met" if row["met"] else "NOT met"


def markdown(results, plot=None):
    env, st = results["environment"], results["settings"]
    out = ["# Radikon benchmark results", ""]
    out.append(f"{env['date']}, {'quick run' if st['quick'] else 'full run'}, {st['reps']} repetitions per figure, "
               f"{st['seconds']} s in all. Corpus: `{st['corpus']}`.")
    out.append("")
    out.append("Every figure is the median of the repetitions, with (min–max). Ratios are taken per repetition "
               "between cases that ran back to back on the same words, then summarised the same way. "
               "The machine is shared: absolute times are for orientation only.")
    out.append("")
    out.append("## Versions and machine")
    out.append("")
    out.append(table(["what", "version"], [[k, str(env.get(k))] for k in (
        "radikon", "python", "libstemmer", "py-rust-stemmers", "snowballstemmer", "nltk", "stemwords", "matplotlib",
        "compiler", "cpu", "cores", "platform", "commit")]
        + [["load average at start / end", f"{env['load_average_start'][0]:.1f} / {env['load_average_end'][0]:.1f}"]]))
    out.append("")
    out.append("## Targets")
    out.append("")
    rows = []
    for t in results["targets"]:
        first = True
        for what, fig, ok in target_rows(t):
            rows.append([f"**{t['id']}** {verdict_word(t['met'])}" if first else "", t["goal"] if first else "", what, fig, ok])
            first = False
        if first:
            rows.append([f"**{t['id']}** {verdict_word(t['met'])}", t["goal"], "–", "–", "–"])
        if t.get("note"):
            rows.append(["", "", t["note"], "", ""])
    out.append(table(["target", "goal", "measured", "figure", ""], rows).replace("| --- | ---: | ---: | ---: | ---: |",
                                                                                 "| --- | --- | --- | ---: | --- |"))
    out.append("")
    out.append("A ratio above 1 means the other competitor takes longer per word than Radikon; "
               "a ratio against a limit (L1, L1b, L2) is Radikon's time over the limit's.")
    for limit, what in (("L1", "checksum of its stems equals"), ("L1b", "stems equal")):
        checks = [(f"{w} {lang}" + (" (bytes)" if k.endswith("[bytes]") else ""), c.get("same_stems"))
                  for w, d in results["workloads"].items() for lang, g in d.items()
                  for k, c in g["cases"].items() if k in (limit, limit + "[bytes]")]
        if checks:
            bad = [where for where, ok in checks if not ok]
            out += ["", f"{limit}'s {what} Radikon's in {len(checks) - len(bad)} of {len(checks)} workloads"
                    + (f"; they differ in {', '.join(bad)}." if bad else ": both do the same work.")]
    if plot:
        out += ["", f"![benchmark plot]({plot})"]
    for workload, title, note in WORKLOADS:
        if workload not in results["workloads"]:
            continue
        langs, time_rows, ratio_rows = workload_tables(results, workload)
        data = results["workloads"][workload]
        out += ["", f"## {title}", "", note, ""]
        sizes = "; ".join(f"{lang} {data[lang]['words']:,} words ({data[lang]['distinct']:,} distinct), "
                          f"{data[lang]['passes']} pass{'es' if data[lang]['passes'] > 1 else ''} per repetition"
                          for lang in langs)
        out += [f"Sizes: {sizes}."]
        if any("pure_python_passes" in data[lang] for lang in langs):
            out += ["The pure-Python stemmers make one pass per repetition."]
        out += [""]
        out += ["ns per word:", "", table([""] + langs, time_rows), ""]
        ref = name(data[langs[0]]["reference"])
        out += [f"Time per word over {ref} (× reference):", "", table([""] + langs, ratio_rows)]
        agree = {lang: data[lang].get("agreement") for lang in langs if data[lang].get("agreement")}
        if agree:
            who = sorted({k for a in agree.values() for k in a})
            out += ["", "Share of distinct words on which the competitor's stem equals libstemmer's (Radikon's):", ""]
            out.append(table([""] + list(agree), [[w] + [f"{agree[lang].get(w, float('nan')) * 100:.1f} %" for lang in agree]
                                                  for w in who]))
    sweep = cache_sweep(results)
    if sweep:
        out += ["", "## Cache size guide (English running text, stemWords, str words)", ""]
        out.append(table(["maxCacheSize", "ns per word", "× default (10000)"],
                         [[f"{size:,}", cell(s, ns), cell(r, rx)] for size, s, r in sweep]))
    mem = results.get("memory")
    if mem:
        out += ["", "## Memory", ""]
        rows = []
        for how in ("rss", "tracemalloc"):
            c = mem["cache"][how]
            rows.append([f"one full default cache ({c['words']:,} distinct {mem['language']} words, mean "
                         f"{c['mean_word_bytes']:.1f} bytes), by {how}, over {c['instances']} instances",
                         f"{cell({k: v / MB for k, v in c['bytes_per_instance'].items() if k != 'all'}, lambda v: f'{v:.2f}')} MB"])
        s = mem["stream"]
        rows.append([f"RSS after {s['warmup_words']:,} words of warm-up", f"{s['rss_baseline'] / MB:.2f} MB"])
        rows.append([f"RSS after {s['words']:,} words ({s['chunk']:,} per stemWords call, {s['seconds']:.1f} s)",
                     f"{s['rss_final'] / MB:.2f} MB (peak {s['rss_peak'] / MB:.2f} MB)"])
        rows.append(["growth after warm-up (final / peak)", f"{s['growth'] / MB:+.3f} / {s['peak_growth'] / MB:+.3f} MB"])
        out.append(table(["what", "figure"], rows))
        out += ["", "MB = 10^6 bytes."]
    if results.get("command_line"):
        out += ["", *command_line.report_lines(results["command_line"], markdown=True)]
    return "\n".join(out) + "\n"


def cache_sweep(results):
    data = results["workloads"].get("text", {}).get("english")
    if not data:
        return []
    rows = []
    for size in (0, 100, 1000, 10000, 100000):
        key = "radikon.stemWords" if size == 10000 else f"radikon.stemWords[cache={size}]"
        c = data["cases"].get(key)
        if c:
            rows.append((size, c["ns_per_word"], c["ratio_to_reference"]))
    return rows


def text(results):
    """Plain-text version for the terminal."""
    lines = []
    env, st = results["environment"], results["settings"]
    lines.append(f"Radikon {env['radikon']} benchmark, {env['date']}, {'quick' if st['quick'] else 'full'} run, "
                 f"{st['reps']} repetitions; median (min-max)")
    lines.append("versions: " + ", ".join(f"{k} {env.get(k)}" for k in (
        "python", "libstemmer", "py-rust-stemmers", "snowballstemmer", "nltk")))
    lines.append(f"machine: {env['cpu']}, {env['cores']} cores, load {env['load_average_start'][0]:.1f} -> "
                 f"{env['load_average_end'][0]:.1f}")
    for workload, title, _ in WORKLOADS:
        if workload not in results["workloads"]:
            continue
        langs, time_rows, ratio_rows = workload_tables(results, workload)
        lines += ["", f"== {title}: ns/word, then x reference"]
        width = max(len(r[0]) for r in time_rows)
        for lang_block in range(0, len(langs), 4):
            block = langs[lang_block:lang_block + 4]
            idx = [1 + langs.index(lang) for lang in block]
            lines.append(" " * width + "".join(f"  {lang:>24}" for lang in block))
            for t, r in zip(time_rows, ratio_rows):
                lines.append(f"{t[0]:<{width}}" + "".join(f"  {t[i]:>24}" for i in idx))
                lines.append(f"{'':<{width}}" + "".join(f"  {r[i].replace('**', ''):>24}" for i in idx))
    sweep = cache_sweep(results)
    if sweep:
        lines += ["", "== cache size sweep (English running text)"]
        for size, s, r in sweep:
            lines.append(f"  maxCacheSize {size:>7,}: {cell(s, ns):>24} ns/word  {cell(r, rx):>22} x default")
    mem = results.get("memory")
    if mem:
        lines += ["", "== memory"]
        for how in ("rss", "tracemalloc"):
            b = mem["cache"][how]["bytes_per_instance"]
            lines.append(f"  full default cache ({mem['cache_words']} words) by {how}: {b['median'] / MB:.2f} MB per instance")
        s = mem["stream"]
        lines.append(f"  stream of {s['words']:,} words: RSS {s['rss_baseline'] / MB:.1f} -> {s['rss_final'] / MB:.1f} MB "
                     f"(growth {s['growth'] / MB:+.3f} MB, peak {s['peak_growth'] / MB:+.3f} MB)")
    if results.get("command_line"):
        lines += ["", *command_line.report_lines(results["command_line"], markdown=False)]
    lines += ["", "== targets"]
    for t in results["targets"]:
        lines.append(f"  {t['id']} {verdict_word(t['met']).replace('**', '')}: {t['goal']}")
        for what, fig, ok in target_rows(t):
            lines.append(f"      {ok:>7}  {fig:>24}  {what}")
        if t.get("note"):
            lines.append(f"      note: {t['note']}")
    return "\n".join(lines)


PLOT_SERIES = {
    "text": ["radikon.stemWords", "radikon.stemWords[cache=0]", "py_rust_stemmers.stem_words",
             "py_rust_stemmers.stem_words_parallel", "L1", "L1b", "L2"],
    "vocab": ["radikon.stemWords[cache=0]", "radikon.stemWords", "py_rust_stemmers.stem_words",
              "py_rust_stemmers.stem_words_parallel", "L1", "L1b"],
    "excerpt": ["radikon.stemWords", "py_rust_stemmers.stem_words", "snowballstemmer.stemWords", "nltk.stem loop"],
}
COLOURS = {
    "radikon.stemWords": "#1f5fa8", "radikon.stemWords[cache=0]": "#6fa8dc", "py_rust_stemmers.stem_words": "#c0504d",
    "py_rust_stemmers.stem_words_parallel": "#e6a19f", "snowballstemmer.stemWords": "#8064a2", "nltk.stem loop": "#4bacc6",
    "L1": "#404040", "L1b": "#707070", "L2": "#a0a0a0",
}


# The stemmers a user would pick instead of Radikon, as the user pages show them:
# (label, workload, case). snowballstemmer is too slow for whole books.
PEERS = [
    ("py-rust-stemmers stem_words", "text", "py_rust_stemmers.stem_words"),
    ("py-rust-stemmers stem_words_parallel (all cores)", "text", "py_rust_stemmers.stem_words_parallel"),
    ("NLTK SnowballStemmer", "text", "nltk.stem loop"),
    ("snowballstemmer (first 30,000 words)", "excerpt", "snowballstemmer.stemWords"),
]


def peer_ratios(results):
    """[(label, {language: median of the peer's time over Radikon's default stemWords})]."""
    out = []
    for label, workload, key in PEERS:
        data = results["workloads"].get(workload, {})
        ratios = {lang: g["cases"][key]["ratio_to_reference"]["median"] for lang, g in data.items()
                  if key in g["cases"] and g["reference"] == "radikon.stemWords"}
        if ratios:
            out.append((label, ratios))
    return out


def pyplot():
    """matplotlib's pyplot, drawing to files only; None when matplotlib is missing."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    return plt


def png(fig, plt):
    buf = io.BytesIO()
    fig.savefig(buf, format="png")
    plt.close(fig)
    return buf.getvalue()


def peers_plot(results):
    """PNG bytes of the user pages' one chart: how many times as long each peer
    takes as Radikon, per language; None when matplotlib is missing."""
    plt = pyplot()
    if plt is None:
        return None
    peers = peer_ratios(results)
    langs = [lang for lang in languages(results, "text")]
    fig, ax = plt.subplots(figsize=(10, 5.6), dpi=100, layout="constrained")
    width = 0.8 / max(1, len(peers))
    colours = ["#c0504d", "#e6a19f", "#4bacc6", "#8064a2"]
    for i, (label, ratios) in enumerate(peers):
        xs = [j - 0.4 + width * (i + 0.5) for j, lang in enumerate(langs) if lang in ratios]
        ax.bar(xs, [ratios[lang] for lang in langs if lang in ratios], width, label=label, color=colours[i % 4])
    ax.axhline(1, color="#1f497d", linewidth=1.5, label="Radikon stemWords (1 ×)")
    ax.set_yscale("log")
    ax.set_xticks(range(len(langs)), langs)
    ax.set_ylabel("time per word, times Radikon's (log scale)")
    ax.grid(axis="y", alpha=0.3)
    env = results["environment"]
    ax.set_title(f"Whole books, default cache: how many times as long the others take "
                 f"({env['date'][:10]})", fontsize=11)
    # The legend goes below the axes, where no bar can be.
    ax.legend(fontsize=9, ncol=2, loc="upper center", bbox_to_anchor=(0.5, -0.08), frameon=False)
    return png(fig, plt)


def draw_cache_sweep(ax, results):
    """The cache-size sweep on ax, against the costs of a miss and a hit; False without one."""
    sweep = cache_sweep(results)
    if not sweep:
        return False
    data = results["workloads"]["text"]["english"]["cases"]
    labels = [f"{size:,}" if size else "0 (off)" for size, _, _ in sweep]
    med = [s["median"] for _, s, _ in sweep]
    err = [[s["median"] - s["min"] for _, s, _ in sweep], [s["max"] - s["median"] for _, s, _ in sweep]]
    ax.errorbar(range(len(sweep)), med, yerr=err, marker="o", capsize=3, color=COLOURS["radikon.stemWords"],
                label="Radikon stemWords")
    for k, style in (("L1", "--"), ("L2", ":")):
        if k in data:
            ax.axhline(data[k]["ns_per_word"]["median"], linestyle=style, color=COLOURS[k], label=name(k))
    if "py_rust_stemmers.stem_words" in data:
        ax.axhline(data["py_rust_stemmers.stem_words"]["ns_per_word"]["median"], linestyle="-.",
                   color=COLOURS["py_rust_stemmers.stem_words"], label=name("py_rust_stemmers.stem_words"))
    ax.set_xticks(range(len(sweep)), labels)
    ax.set_xlabel("maxCacheSize")
    ax.set_ylabel("ns per word (median, min–max)")
    ax.set_ylim(bottom=0)
    ax.set_title("Cache size, English running text")
    ax.grid(axis="y", alpha=0.3)
    return True


def cache_plot(results):
    """PNG bytes of the cache page's chart, the sweep alone; None without
    matplotlib or a sweep."""
    plt = pyplot()
    if plt is None:
        return None
    fig, ax = plt.subplots(figsize=(10, 5.6), dpi=100, layout="constrained")
    if not draw_cache_sweep(ax, results):
        plt.close(fig)
        return None
    ax.legend(fontsize=9, ncol=2, loc="upper center", bbox_to_anchor=(0.5, -0.12), frameon=False)
    return png(fig, plt)


def plot(results):
    """PNG bytes, or None when matplotlib is missing."""
    plt = pyplot()
    if plt is None:
        return None
    env, st = results["environment"], results["settings"]
    fig, axes = plt.subplots(2, 2, figsize=(15, 12), dpi=100, layout="constrained")
    panels = [("text", "Running text: ns per word", False), ("vocab", "Unique vocabulary: ns per word", False),
              ("excerpt", "Excerpt vs pure-Python stemmers: ns per word (log scale)", True)]
    for ax, (workload, title, log) in zip(axes.flat, panels):
        langs = languages(results, workload)
        if not langs:
            ax.set_visible(False)
            continue
        series = [k for k in PLOT_SERIES[workload] if any(k in results["workloads"][workload][l]["cases"] for l in langs)]
        width = 0.8 / max(1, len(series))
        top = 0
        for i, k in enumerate(series):
            xs, med, lo, hi = [], [], [], []
            for j, lang in enumerate(langs):
                c = results["workloads"][workload][lang]["cases"].get(k)
                if not c:
                    continue
                s = c["ns_per_word"]
                xs.append(j - 0.4 + width * (i + 0.5))
                med.append(s["median"])
                lo.append(s["median"] - s["min"])
                hi.append(s["max"] - s["median"])
                top = max(top, s["max"])
            ax.bar(xs, med, width, yerr=[lo, hi], capsize=2, label=name(k), color=COLOURS.get(k))
        ax.set_xticks(range(len(langs)), langs, rotation=20)
        ax.set_title(title)
        ax.set_ylabel("ns per word (median, min–max)")
        if log:
            ax.set_yscale("log")
        else:
            ax.set_ylim(bottom=0)
        ax.grid(axis="y", alpha=0.3)
    if not draw_cache_sweep(axes.flat[3], results):
        axes.flat[3].set_visible(False)
    fig.suptitle(f"Radikon {env['radikon']} benchmark — {env['date']}, {env['cpu']}, {env['cores']} cores, "
                 f"{'quick' if st['quick'] else 'full'} run, median of {st['reps']}", fontsize=11)
    # One legend for the four panels, below them, where it covers no data.
    handles = {}
    for ax in axes.flat:
        for handle, label in zip(*ax.get_legend_handles_labels()):
            handles.setdefault(label, handle)
    fig.legend(handles.values(), handles.keys(), loc="outside lower center", ncol=3, fontsize=9, frameon=False)
    return png(fig, plt)


def write(results, folder, name, atomic_write):
    """NAME.md and the plots beside it; returns the plots' file names."""
    plots = {f"{name}.png": plot(results), f"{name}-peers.png": peers_plot(results),
             f"{name}-cache.png": cache_plot(results)}
    atomic_write(folder / f"{name}.md", markdown(results, plot=f"{name}.png"))
    for file, data in plots.items():
        if data is not None:
            atomic_write(folder / file, data)
    return [file for file, data in plots.items() if data is not None]


if __name__ == "__main__":
    # report.py NAME: NAME.md and the plots again from bench/results/NAME.json, as
    # bench/run.py writes them, after a change to how they are shown.
    import json
    import sys
    from pathlib import Path

    results_dir = Path(__file__).resolve().parent / "results"

    def replace(path, data):
        (path.write_bytes if isinstance(data, bytes) else path.write_text)(data)

    written = write(json.loads((results_dir / f"{sys.argv[1]}.json").read_text(encoding="utf-8")),
                    results_dir, sys.argv[1], replace)
    print(f"report: wrote bench/results/{sys.argv[1]}.md, " + ", ".join(written))
