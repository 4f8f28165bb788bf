#!/usr/bin/env python3
"""Side-by-side benchmark of zuvlang against Jinja2 on prompt templates.

    python3 bench/run.py            # the whole run, about two to three minutes
    python3 bench/run.py --quick    # shorter samples, for a smoke test

zuvlang keeps nothing between calls: every `compile` lexes, parses, validates
and renders afresh. Jinja2 is measured twice beside it: with the template
compiled once and cached (`tmpl.render(**vars)`), and uncached
(`Environment().from_string(src).render(**vars)`). Every figure is the median
of several samples; ratios are "Jinja2 time / zuvlang time", so a ratio above
1 means zuvlang is faster.

The templates live in bench/templates (see bench/README.md); the large ones are
built by workload.py from the medium one and from generated Markdown prose.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import resource
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import jinja2

from workload import (
    MB,
    LARGE_SIZES,
    THREAD_TEMPLATE_BYTES,
    TEMPLATES,
    MEDIUM_VARS,
    SMALL_VARS,
    CHAT_VARS,
    CHATML_START,
    CHATML_END,
    read,
    size_of,
    medium_parts,
    repeat_medium,
    plain_markdown,
    thread_template,
    virtual_modules,
)

HERE = Path(__file__).resolve().parent

# Directive lines of both languages swallow their own line: Jinja2 needs these
# two options to lay out the output the way a ZUV template does.
JINJA_OPTIONS = dict(trim_blocks=True, lstrip_blocks=True, keep_trailing_newline=True)

try:
    import zuvlang
except ImportError:  # the package is not installed: run the Jinja2 side only
    zuvlang = None


# --------------------------------------------------------------------------
# One benchmark case: a template in both languages and the calls to time


class Case:
    """A template pair with the callables that the benchmark times."""

    def __init__(self, name, zuv_src, j2_src, variables, *, messages=False, modules=None):
        self.name = name
        self.zuv_src = zuv_src
        self.j2_src = j2_src
        self.vars = variables
        self.messages = messages
        self.zuv_modules = modules[0] if modules else None
        self.j2_modules = modules[1] if modules else None
        self.bytes = size_of(zuv_src) if modules is None else sum(map(size_of, self.zuv_modules.values()))
        if self.j2_modules is not None:
            env = jinja2.Environment(loader=jinja2.DictLoader(self.j2_modules), **JINJA_OPTIONS)
            self.j2_template = env.get_template("main.j2")
        else:
            self.j2_template = jinja2.Environment(**JINJA_OPTIONS).from_string(j2_src)

    # Jinja2 -----------------------------------------------------------------
    def _j2_result(self, text):
        return parse_chatml(text) if self.messages else text

    def jinja_cached(self):
        return self._j2_result(self.j2_template.render(**self.vars))

    def jinja_uncached(self):
        if self.j2_modules is not None:
            env = jinja2.Environment(loader=jinja2.DictLoader(self.j2_modules), **JINJA_OPTIONS)
            return self._j2_result(env.get_template("main.j2").render(**self.vars))
        return self._j2_result(jinja2.Environment(**JINJA_OPTIONS).from_string(self.j2_src).render(**self.vars))

    # zuvlang ----------------------------------------------------------------
    def zuv_compile(self):
        if self.zuv_modules is not None:
            result = zuvlang.compile_virtual(self.zuv_modules, "main.zuv", vars=self.vars)
        else:
            result = zuvlang.compile(self.zuv_src, vars=self.vars)
        return result.messages if self.messages else result.output

    def zuv_check(self):
        if self.zuv_modules is not None:
            return zuvlang.check_virtual(self.zuv_modules, "main.zuv", vars=self.vars)
        return zuvlang.check(self.zuv_src, vars=self.vars)

    def zuv_lint(self):
        if self.zuv_modules is not None:
            return zuvlang.lint_virtual(self.zuv_modules, "main.zuv", vars=self.vars)
        return zuvlang.lint(self.zuv_src, vars=self.vars)


def parse_chatml(text: str) -> list[dict[str, str]]:
    """What a Jinja2 chat template leaves to its caller: cut the rendered text
    into role/content messages, dropping empty ones."""
    messages = []
    for part in text.split(CHATML_START)[1:]:
        role, _, rest = part.partition("\n")
        content = rest.split(CHATML_END, 1)[0].strip()
        if content:
            messages.append({"role": role, "content": content})
    return messages


# --------------------------------------------------------------------------
# Timing


class Timer:
    def __init__(self, quick: bool):
        self.sample_min = 0.004 if quick else 0.015  # a sample lasts at least this long
        self.budget = 0.12 if quick else 0.8  # seconds per figure, roughly
        self.reps = (3, 5) if quick else (7, 21)

    def median(self, fn, budget: float | None = None) -> float:
        """Median seconds per call of `fn`."""
        return self.medians({"fn": fn}, budget)["fn"]

    def medians(self, fns: dict, budget: float | None = None) -> dict:
        """Median seconds per call of each callable of `fns`, `budget` seconds
        each, roughly. Their samples are taken in turns, round after round, so
        that a slower spell of a shared machine falls on all of them alike: the
        ratios between them are what the run reports."""
        budget = self.budget if budget is None else budget
        gc.collect()
        first = {}
        for key, fn in fns.items():
            start = time.perf_counter()
            fn()  # warm-up: it also pays the one-time costs
            first[key] = time.perf_counter() - start
            if first[key] <= 1.0:
                first[key] = self._estimate(fn)
        result = {}
        for key in [key for key in fns if first[key] > 1.0]:
            # slow calls: a few single-call samples within the budget
            samples = [first[key]]
            while len(samples) < 3 and sum(samples) + first[key] <= max(budget, 2 * first[key]):
                samples.append(self._sample(fns[key], 1))
            result[key] = statistics.median(samples)
        quick = [key for key in fns if key not in result]
        if not quick:
            return result
        inner = {key: max(1, int(self.sample_min / max(first[key], 1e-9))) for key in quick}
        round_time = sum(first[key] * inner[key] for key in quick)
        count = int(budget * len(quick) / max(round_time, 1e-9))
        count = min(self.reps[1], max(self.reps[0], count))
        samples = {key: [] for key in quick}
        for turn in range(count):
            shift = turn % len(quick)  # each callable leads a round in turn
            for key in quick[shift:] + quick[:shift]:
                # The garbage of the sample before (a Jinja2 environment is a
                # cycle) is collected here, not by the next callable's sample.
                gc.collect()
                samples[key].append(self._sample(fns[key], inner[key]))
        result.update((key, statistics.median(taken)) for key, taken in samples.items())
        return result

    @classmethod
    def _estimate(cls, fn) -> float:
        """Seconds per call of a warmed-up `fn`, from a short run."""
        calls = 1
        while True:
            took = cls._sample(fn, calls)
            if took * calls >= 0.002:
                return took
            calls *= 4

    @staticmethod
    def _sample(fn, inner: int) -> float:
        start = time.perf_counter()
        for _ in range(inner):
            fn()
        return (time.perf_counter() - start) / inner


def fmt_time(seconds: float | None) -> str:
    if seconds is None:
        return "n/a"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:7.2f} {unit}"
    return f"{seconds / 1e-9:7.0f} ns"


def fmt_ratio(jinja: float | None, zuv: float | None) -> str:
    if jinja is None or zuv is None or zuv <= 0:
        return "n/a"
    return f"{jinja / zuv:8.1f}x"


# --------------------------------------------------------------------------
# Output equivalence: both engines must produce the same prompt


def finish(text: str) -> str:
    """The finishing that zuvlang applies to every Markdown result."""
    text = text.replace("\r", "").rstrip()
    return text + "\n" if text else text


def compare_outputs(case: Case) -> str:
    ours = case.zuv_compile()
    theirs = case.jinja_cached()
    if case.messages:
        ours = [{"role": m.role, "content": m.content} for m in ours]
        return "same messages" if ours == theirs else f"DIFFERENT messages:\n  zuv={ours}\n  j2 ={theirs}"
    theirs = finish(theirs)
    if ours == theirs:
        return "same output"
    a, b = ours.splitlines(), theirs.splitlines()
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"DIFFERENT output at line {i + 1}:\n  zuv: {x!r}\n  j2 : {y!r}"
    return f"DIFFERENT output length: zuv {len(a)} lines, j2 {len(b)} lines"


# --------------------------------------------------------------------------
# Sections of the run


def zuv_ready() -> bool:
    if zuvlang is None:
        return False
    try:
        zuvlang.compile("x\n")
    except NotImplementedError:
        return False
    return True


def bench_case(timer: Timer, case: Case, have_zuv: bool, budget=None, extra=None) -> dict:
    """The figures of one case, all timed in the same rounds; `extra` adds
    more callables (by row key) to those rounds."""
    fns = {"jinja_cached": case.jinja_cached, "jinja_uncached": case.jinja_uncached}
    zuv = {"zuv_compile": case.zuv_compile, "zuv_check": case.zuv_check, "zuv_lint": case.zuv_lint}
    if have_zuv:
        fns.update(zuv)
    fns.update(extra or {})
    row = {"name": case.name, "bytes": case.bytes, **dict.fromkeys(zuv)}
    row.update(timer.medians(fns, budget))
    return row


def print_case(row: dict, extra: str = "") -> None:
    print(f"\n{row['name']}  ({row['bytes']:,} bytes of source){extra}")
    print(f"  {'':28}{'time':>12}  {'vs j2 cached':>13}  {'vs j2 uncached':>15}")
    print(f"  {'Jinja2 cached render':28}{fmt_time(row['jinja_cached']):>12}")
    print(f"  {'Jinja2 parse + render':28}{fmt_time(row['jinja_uncached']):>12}")
    for key, label in (("zuv_compile", "zuvlang compile + output"), ("zuv_check", "zuvlang check"),
                       ("zuv_lint", "zuvlang lint")):
        print(f"  {label:28}{fmt_time(row[key]):>12}  {fmt_ratio(row['jinja_cached'], row[key]):>13}"
              f"  {fmt_ratio(row['jinja_uncached'], row[key]):>15}")
    if "str_format" in row:
        print(f"  {'str.format twin':28}{fmt_time(row['str_format']):>12}"
              f"   (zuvlang compile = {row['zuv_compile'] / row['str_format']:.2f}x str.format)"
              if row["zuv_compile"] else f"  {'str.format twin':28}{fmt_time(row['str_format']):>12}")


def thread_scaling(timer: Timer, counts: list[int], quick: bool) -> dict:
    """Throughput of N threads, each compiling its own ~100 KB template."""
    sources = [thread_template(i) for i in range(max(counts))]
    per_call = timer.median(lambda: zuvlang.compile(sources[0], vars=MEDIUM_VARS).output, 0.3)
    calls = max(4, int((0.15 if quick else 0.5) / per_call))  # each thread works this many calls
    # The counts take turns, round after round, so that a slow spell of a
    # shared machine falls on all of them alike.
    runs = {n: [] for n in counts}
    for _ in range(3 if quick else 5):
        for n in counts:
            barrier = threading.Barrier(n + 1)

            def work(src=None):
                barrier.wait()
                for _ in range(calls):
                    zuvlang.compile(src, vars=MEDIUM_VARS).output

            threads = [threading.Thread(target=work, kwargs={"src": sources[i]}) for i in range(n)]
            for t in threads:
                t.start()
            barrier.wait()
            start, cpu_start = time.perf_counter(), process_cpu()
            for t in threads:
                t.join()
            wall = time.perf_counter() - start
            runs[n].append((n * calls / wall, (process_cpu() - cpu_start) / wall))
    results, busy = {}, {}
    for n in counts:
        results[n], busy[n] = sorted(runs[n])[len(runs[n]) // 2]
    return {"bytes": size_of(sources[0]), "per_call": per_call, "throughput": results, "busy": busy}


# The start of a child process's script: the workload and the package.
CHILD_PROLOGUE = r"""
import sys
sys.dont_write_bytecode = True  # leave no cache beside the benchmark
sys.path.insert(0, {here!r})
import workload
import zuvlang
"""

PROCESS_CHILD = CHILD_PROLOGUE + r"""
import time

src = workload.thread_template({index})
for _ in range(5):
    zuvlang.compile(src, vars=workload.MEDIUM_VARS).output
print("ready", flush=True)
start = float(sys.stdin.readline())
time.sleep(max(0.0, start - time.time()))
calls, end = 0, start + {window}
while time.time() < end:
    zuvlang.compile(src, vars=workload.MEDIUM_VARS).output
    calls += 1
print(calls)
"""


def process_scaling(counts: list[int], quick: bool) -> dict:
    """Throughput of N processes doing the threads' work, for reference: they
    share no interpreter lock and no heap, so their speed-up is what the
    machine itself gives N workers."""
    window = 0.5 if quick else 1.0
    runs = {n: [] for n in counts}
    for _ in range(1 if quick else 3):  # in turns, as the threads are
        for n in counts:
            code = [PROCESS_CHILD.format(here=str(HERE), index=i, window=window) for i in range(n)]
            children = [subprocess.Popen([sys.executable, "-c", c], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True) for c in code]
            for child in children:
                child.stdout.readline()  # "ready": imported and warmed up
            start = f"{time.time() + 0.2}\n"  # one start for all, past the writes below
            for child in children:
                child.stdin.write(start)
                child.stdin.flush()
            calls = [int(child.communicate(timeout=120)[0].split()[-1]) for child in children]
            if any(child.returncode != 0 for child in children):
                raise RuntimeError("a process of the process-scaling reference failed")
            runs[n].append(sum(calls) / window)
    return {n: statistics.median(rates) for n, rates in runs.items()}


def process_cpu() -> float:
    """CPU seconds used by this process so far (all threads)."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


MEMORY_CHILD = CHILD_PROLOGUE + r"""
import gc, json, resource

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return None

kind = {kind!r}
size = workload.LARGE_SIZES[-1]
src = workload.repeat_medium("zuv", size)[0] if kind == "medium" else workload.plain_markdown(size)
variables = workload.MEDIUM_VARS
gc.collect()
base = status("VmRSS")
try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # restart the peak (VmHWM) from the current RSS
    method = "VmHWM after reset"
except OSError:
    method = "ru_maxrss (peak may include setup)"
def peak():
    if method.startswith("VmHWM"):
        return status("VmHWM")
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

result = zuvlang.compile(src, vars=variables)
compile_peak = peak()
out = result.output
print(json.dumps({{"source": len(src.encode()), "growth": peak() - base, "compile_growth": compile_peak - base,
                  "output": len(out.encode()), "method": method}}))
"""


def memory_probe(kind: str) -> dict:
    code = MEMORY_CHILD.format(here=str(HERE), kind=kind)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    if proc.returncode != 0:
        return {"error": proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else f"exit {proc.returncode}"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


# --------------------------------------------------------------------------
# The run


def verdict(ok: bool | None) -> str:
    return "n/a  " if ok is None else ("PASS " if ok else "SHORT")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="shorter samples (a smoke test, figures are noisier)")
    args = parser.parse_args()
    timer = Timer(args.quick)
    have_zuv = zuv_ready()
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    started = time.perf_counter()

    print(f"Python {sys.version.split()[0]}, Jinja2 {jinja2.__version__}, "
          f"zuvlang {'available' if have_zuv else 'NOT available (Jinja2 side only)'}, "
          f"{cores} cores, load average {os.getloadavg()[0]:.1f}")

    small = Case("small: system prompt", read(TEMPLATES / "small.zuv"), read(TEMPLATES / "small.j2"), SMALL_VARS)
    medium = Case("medium: support prompt", "".join(medium_parts("zuv")), "".join(medium_parts("j2")), MEDIUM_VARS)
    chat = Case("chat: messages mode", read(TEMPLATES / "chat.zuv"), read(TEMPLATES / "chat.j2"), CHAT_VARS,
                messages=True)
    virtual = Case("imports: 8 virtual modules", "", "", MEDIUM_VARS,
                   modules=(virtual_modules("zuv"), virtual_modules("j2")))
    small_format = read(TEMPLATES / "small.fmt")

    if have_zuv:
        print("\nOutput equivalence (zuvlang vs Jinja2 on the same vars):")
        for case in (small, medium, chat, virtual):
            print(f"  {case.name:32} {compare_outputs(case)}")
        assert finish(small_format.format(**SMALL_VARS)) == small.zuv_compile(), "str.format twin differs"

    print("\n=== Prompt-sized templates (median per call) ===")
    rows = {}
    for case in (small, medium, chat, virtual):
        extra = {"str_format": lambda: small_format.format(**SMALL_VARS)} if case is small else None
        row = bench_case(timer, case, have_zuv, extra=extra)
        rows[case.name] = row
        print_case(row)

    print("\n=== Large templates ===")
    large = {}
    for label, build in (("medium x", lambda n: repeat_medium("zuv", n)[0]), ("plain Markdown", plain_markdown)):
        for target in LARGE_SIZES:
            if label == "medium x":
                zsrc, copies = repeat_medium("zuv", target)
                jsrc = repeat_medium("j2", target, copies)[0]
                name = f"medium x{copies} (~{target // MB} MB)"
            else:
                zsrc = jsrc = build(target)
                name = f"plain Markdown ~{target // MB} MB"
            case = Case(name, zsrc, jsrc, MEDIUM_VARS)
            if have_zuv and target == LARGE_SIZES[0]:
                print(f"  equivalence {name}: {compare_outputs(case)}")
            # For reference, the least work a compile can do with its source:
            # copy its bytes once into a fresh buffer.
            raw = zsrc.encode()
            row = bench_case(timer, case, have_zuv, budget=1.0 if target > MB else 0.6,
                             extra={"source_copy": lambda raw=raw: bytearray(raw)})
            large[(label, target)] = row
            print_case(row)
            mbps = [f"{what} {row['bytes'] / row[key] / 1e6:7.1f} MB/s" for what, key in
                    (("zuvlang compile", "zuv_compile"), ("Jinja2 cached", "jinja_cached"),
                     ("Jinja2 uncached", "jinja_uncached")) if row[key]]
            print("  throughput: " + ", ".join(mbps))

    print("\nTime per source byte, 10 MB relative to 1 MB (1.0 = linear):")
    per_byte = {}
    for label in ("medium x", "plain Markdown"):
        small_row, big_row = large[(label, LARGE_SIZES[0])], large[(label, LARGE_SIZES[1])]
        for key in ("zuv_compile", "zuv_check", "zuv_lint", "jinja_cached", "source_copy"):
            if small_row[key] and big_row[key]:
                ratio = (big_row[key] / big_row["bytes"]) / (small_row[key] / small_row["bytes"])
                per_byte[(label, key)] = ratio
                print(f"  {label:15} {key:14} {small_row[key] / small_row['bytes'] * 1e9:8.2f} ns/B -> "
                      f"{big_row[key] / big_row['bytes'] * 1e9:8.2f} ns/B   ratio {ratio:5.2f}")

    threads = None
    if have_zuv:
        counts = sorted({1, 2, cores})
        print(f"\n=== Threads: each thread compiles its own ~{THREAD_TEMPLATE_BYTES // 1000} KB template ===")
        threads = thread_scaling(timer, counts, args.quick)
        one = threads["throughput"][1]
        for n in counts:
            tp = threads["throughput"][n]
            per_cpu = (tp / threads["busy"][n]) / (one / threads["busy"][1])
            print(f"  N={n:2}: {tp:9.1f} compiles/s  speed-up {tp / one:5.2f}x  (ideal {n}x, "
                  f"{tp / one / n * 100:5.1f}% efficiency); CPUs busy {threads['busy'][n]:4.1f}, "
                  f"work per busy CPU {per_cpu * 100:5.1f}% of one thread's")
        processes = process_scaling(counts, args.quick)
        print("  For reference, N processes doing the same work (no shared interpreter lock or heap): "
              + ", ".join(f"N={n} {processes[n] / processes[1]:.2f}x" for n in counts))
        print(f"  (template {threads['bytes']:,} bytes, {threads['per_call'] * 1e3:.2f} ms per compile on one "
              f"thread; 'CPUs busy' = process CPU time / wall time: below N means the threads waited,\n"
              f"   for the interpreter lock, a lock in the core, or for CPUs taken by other load on the machine "
              f"(load average now {os.getloadavg()[0]:.1f}))")

    memory = {}
    if have_zuv:
        print("\n=== Peak memory of a 10 MB compile (child process, RSS growth over the source size) ===")
        for kind in ("medium", "plain"):
            memory[kind] = probe = memory_probe(kind)
            if "error" in probe:
                print(f"  {kind:7}: failed: {probe['error']}")
            else:
                print(f"  {kind:7}: source {probe['source']:,} B, output {probe['output']:,} B; peak RSS growth: "
                      f"compile {probe['compile_growth'] / 1e6:6.1f} MB = {probe['compile_growth'] / probe['source']:4.2f}x, "
                      f"compile + .output {probe['growth'] / 1e6:6.1f} MB = {probe['growth'] / probe['source']:4.2f}x "
                      f"the source ({probe['method']})")

    # ------------------------------------------------------------------ targets
    print("\n=== Targets ===")
    m, s = rows[medium.name], rows[small.name]
    t1 = t2 = t3 = t4 = t5 = None
    if have_zuv:
        t1 = m["jinja_cached"] / m["zuv_compile"] >= 3 and m["jinja_uncached"] / m["zuv_compile"] >= 200
        t2 = s["jinja_cached"] / s["zuv_compile"] >= 4 and s["zuv_compile"] <= 3 * s["str_format"]
        plain10 = large[("plain Markdown", LARGE_SIZES[1])]
        mbps10 = plain10["bytes"] / plain10["zuv_compile"] / 1e6
        worst = max(per_byte[(label, "zuv_compile")] for label in ("medium x", "plain Markdown"))
        t3 = mbps10 >= 500 and worst <= 1.3
        speedup = threads["throughput"][cores] / threads["throughput"][1]
        t4 = speedup >= 0.75 * cores
        growths = [p["growth"] / p["source"] for p in memory.values() if "error" not in p]
        t5 = bool(growths) and max(growths) <= 6
        print(f"{verdict(t1)} (1) medium: compile {m['jinja_cached'] / m['zuv_compile']:.1f}x faster than Jinja2 "
              f"cached (>= 3x), {m['jinja_uncached'] / m['zuv_compile']:.0f}x faster than parse+render (>= 200x)")
        print(f"{verdict(t2)} (2) small: compile {s['jinja_cached'] / s['zuv_compile']:.1f}x faster than Jinja2 "
              f"cached (>= 4x), {s['zuv_compile'] / s['str_format']:.2f}x the time of str.format (<= 3x)")
        print(f"{verdict(t3)} (3) 10 MB plain Markdown: {mbps10:.0f} MB/s (>= 500); worst time per byte "
              f"10 MB vs 1 MB: {worst:.2f}x (<= 1.3x)")
        print(f"{verdict(t4)} (4) threads: {cores} threads give {speedup:.2f}x one thread (>= {0.75 * cores:.2f}x)")
        print(f"{verdict(t5)} (5) memory: 10 MB compile peak RSS growth "
              f"{max(growths) if growths else float('nan'):.2f}x the source (<= 6x)")
    else:
        print("n/a   zuvlang is not available: no targets judged")
    print(f"\nTotal run time {time.perf_counter() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
