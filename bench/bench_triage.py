#!/usr/bin/env python3
"""Triage benchmark: N stack documents of 50 frames each, in the host and the
library, with their response events, symbolized and grouped by the triage
tool; prints the time per document, the symbolizer's share and the peak
resident memory of the tool for 1,000 and for 10,000 documents.

Usage: bench_triage.py <bin dir> [work dir]
"""
import json
import os
import random
import re
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "triage"))
from lagtriage import pe  # noqa: E402


def functions(path):
    """(rva, size) of the text symbols of an image, from its symbol table."""
    image = pe.read_image(path)
    # The build ships its images stripped, the symbol table in <image>.debug.
    table = path + ".debug" if os.path.exists(path + ".debug") else path
    out = subprocess.run(["i686-w64-mingw32-nm", "--defined-only", "-n", table], capture_output=True, text=True).stdout
    starts = sorted({int(p[0], 16) - image.image_base for p in (line.split() for line in out.splitlines())
                     if len(p) == 3 and p[1] in "tT"})
    return image, [(a, b - a) for a, b in zip(starts, starts[1:]) if 16 <= b - a < 4096]


def corpus(path, count, bin_dir, seed=7):
    rng = random.Random(seed)
    modules = {}
    for name in ("zyn.exe", "lagscout.dll"):
        image, funcs = functions(os.path.join(bin_dir, name))
        modules[name] = (image, funcs)
    images = {name: {"CVData": "", "ImagePath": "Z:\\bench\\" + name, "ImageSize": str(image.image_size),
                     "PdbSig70": image.signature} for name, (image, _) in modules.items()}
    # Ten distinct hang places: the three innermost host frames decide the group.
    places = [[rng.choice(modules["zyn.exe"][1]) for _ in range(3)] for _ in range(10)]
    with open(path, "w", encoding="utf-8") as out:
        for n in range(count):
            trace = "{%08x-0000-4000-8000-%012x}" % (n, seed)
            frames = [{"ImageName": "zyn.exe", "offset": a + rng.randrange(1, s)} for a, s in places[n % 10]]
            while len(frames) < 50:
                name = "lagscout.dll" if rng.random() < 0.5 else "zyn.exe"
                a, s = rng.choice(modules[name][1][:300])
                frames.append({"ImageName": name, "offset": a + rng.randrange(1, s) // 16 * 16 + 1})
            stack = {"allFrame": frames, "allImage": images, "chainid": "", "chainmodule": "zyn.exe", "errInfo": ""}
            crash = {"traceid": trace, "crashproj": "zyn", "buildid": "12.1.0.%d" % (n % 3)}
            record = {"src": "vintrasdk", "call": "apm_bufFileReport", "t": 1797961719859 + n,
                      "args": {"archiveName": "12.1_zynStackWalkInfo%s.zip" % trace, "kind": 2,
                               "documents": {"crashinfo.json": json.dumps(crash),
                                             "stackwalkinfo.json": json.dumps(stack)}}}
            out.write(json.dumps(record) + "\n")
            for kind, seconds in ((2, 3), (0, 6 + n % 17)):
                out.write(json.dumps({"name": "stability_procmonresponse",
                                      "fields": {"traceid": trace, "resptype": str(kind), "resptime": str(seconds),
                                                 "cpuusage": "0", "cpucount": "4", "app": "zyn"}}) + "\n")


def run(count, bin_dir, work):
    path = os.path.join(work, "bench-%d.jsonl" % count)
    corpus(path, count, bin_dir)
    started = time.perf_counter()
    process = subprocess.Popen([sys.executable, os.path.join(ROOT, "triage", "triage.py"), "--symbols", bin_dir, path],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    stderr = process.stderr.read()
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - started
    found = re.search(r"symbolizer ([0-9.]+) s for (\d+) lookups", stderr)
    symbolizer = float(found.group(1)) if found else float("nan")
    lookups = int(found.group(2)) if found else -1
    groups = re.search(r"(\d+) group\(s\)", stderr)
    own = re.search(r"peak RSS ([0-9.]+) MiB", stderr)
    print("%6d documents x 50 frames: %.2f s, %.3f ms per document; symbolizer %.2f s (%.0f %%) for %d distinct "
          "addresses; %s groups; peak RSS %s MiB (the largest of the tool and llvm-symbolizer: %.1f MiB); exit %d" % (
              count, wall, wall * 1000 / count, symbolizer, 100 * symbolizer / wall, lookups,
              groups.group(1) if groups else "?", own.group(1) if own else "?", usage.ru_maxrss / 1024.0,
              os.waitstatus_to_exitcode(status)))
    os.remove(path)


def main():
    bin_dir = sys.argv[1]
    work = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(os.path.abspath(bin_dir)), "bench-triage")
    os.makedirs(work, exist_ok=True)
    for count in (1000, 10000):
        run(count, bin_dir, work)


if __name__ == "__main__":
    main()
