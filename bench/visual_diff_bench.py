#!/usr/bin/env python3
"""The visual diff's comparison beside ImageMagick's compare and pixelmatch, on a 3840x9000 pair.

The pair: two element screenshots of one long loopback page (python's http.server on 127.0.0.1),
taken through `tarvinex run` (browser.capture), the second after a few lines of the page changed.
Then, alternating for --runs rounds, each comparer reads both files and writes a diff image:

  visual_diff_bench   the comparison browser.visual-diff makes (ComparePNGs), threshold 0
  compare -metric AE  ImageMagick, with a policy under MAGICK_CONFIGURE_PATH that allows the size
                      (Debian's own policy makes it fail with "cache resources exhausted" and exit 1,
                      the status of "images differ" too: a run counts only when it printed a count)
  pixelmatch          node visual_diff_bench.mjs, threshold 0 (its count differs by design: it
                      skips pixels it takes for anti-aliasing)

Prints each one's count, median wall time and peak RSS, and our ratios to compare's (goal: time at
most 0.3, memory at most 0.05).

  visual_diff_bench.py [--runs N] [--program PATH] [--bench PATH]

Needs a Release build (`make bench`) and `npm ci --prefix bench`.
"""

import argparse
import functools
import http.server
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WIDTH, HEIGHT = 3840, 9000
ENVIRONMENT = {"viewport": {"width": WIDTH, "height": 2160}, "locale": "en-US", "timezone": "UTC",
               "animations": "disabled", "lazyLoad": "eager", "fonts": "monospace", "randomness": "fixed"}
POLICY = """<policymap>
  <policy domain="resource" name="memory" value="8GiB"/>
  <policy domain="resource" name="map" value="8GiB"/>
  <policy domain="resource" name="disk" value="16GiB"/>
  <policy domain="resource" name="area" value="1GP"/>
  <policy domain="resource" name="width" value="64KP"/>
  <policy domain="resource" name="height" value="64KP"/>
</policymap>
"""


def page(changed):
    lines = []
    for i in range(300):
        text = "Line %04d of the long page: the quick brown fox jumps over the lazy dog, again and again." % i
        if changed and i in (40, 41, 150, 280):
            text = text.replace("lazy dog", "sleepy cat")
        lines.append("<p>%s</p>" % text)
    return ("<!doctype html><html><body style=\"margin:0\"><main style=\"width:%dpx;height:%dpx;"
            "font-size:20px;line-height:30px;overflow:hidden\">%s</main></body></html>") % (WIDTH, HEIGHT, "".join(lines))


def capture_spec(url):
    inputs = {"environment": ENVIRONMENT, "steps": [], "extract": [],
              "captures": [{"id": "page", "kind": "screenshot", "selector": "main", "expectedSha256": "sha256:" + "0" * 64}]}
    return {"apiVersion": "tarvinex.localaction/v1", "kind": "ActionSpec",
            "metadata": {"id": "visual-diff-bench", "version": "1.0.0"},
            "action": {"id": "browser.capture", "version": "v1"}, "target": {"url": url}, "inputs": inputs}


def timed_rss(argv, env=None):
    start = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    # Read both streams to the end, then reap with the child's own resource usage.
    out = p.stdout.read()
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    elapsed = time.monotonic() - start
    return elapsed, usage.ru_maxrss * 1024, out.decode(), err.decode(), p.returncode


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--program", default=os.path.join(HERE, "..", "build-release", "cmd", "tarvinex", "tarvinex"))
    ap.add_argument("--bench", default=os.path.join(HERE, "..", "build-release", "bench", "visual_diff_bench"))
    o = ap.parse_args()
    if o.runs < 1:
        ap.error("--runs must be positive")
    if not os.path.exists(os.path.join(HERE, "node_modules", "pixelmatch")):
        sys.exit("bench/node_modules/pixelmatch is missing: run `npm ci --prefix bench`")

    scratch = tempfile.mkdtemp(prefix="visual_diff_bench_")
    site = os.path.join(scratch, "site")
    os.mkdir(site)

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=site))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/page.html" % server.server_address[1]
    try:
        shots = []
        for changed in (False, True):
            with open(os.path.join(site, "page.html"), "w") as f:
                f.write(page(changed))
            spec_path = os.path.join(scratch, "spec.json")
            with open(spec_path, "w") as f:
                json.dump(capture_spec(url), f)
            artifacts = os.path.join(scratch, "artifacts")
            r = subprocess.run([o.program, "--artifact-dir", artifacts, "run", spec_path],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            doc = json.loads(r.stdout) if r.stdout else {}
            if r.returncode != 1 or not doc.get("artifacts"):
                sys.exit("tarvinex run: exit %d\n%s%s" % (r.returncode, r.stdout, r.stderr))
            shot = os.path.join(scratch, "shot%d.png" % len(shots))
            shutil.copy(os.path.join(artifacts, doc["runId"], "page.png"), shot)
            shots.append(shot)
        base, cur = shots

        policy_dir = os.path.join(scratch, "magick")
        os.mkdir(policy_dir)
        with open(os.path.join(policy_dir, "policy.xml"), "w") as f:
            f.write(POLICY)
        magick_env = dict(os.environ, MAGICK_CONFIGURE_PATH=policy_dir)
        tools = {
            "tarvinex": ([o.bench, base, cur, os.path.join(scratch, "ours.png")], None,
                         lambda out, err, rc: out.split()[0] if rc == 0 and out else None),
            "compare": (["compare", "-metric", "AE", base, cur, os.path.join(scratch, "magick.png")], magick_env,
                        lambda out, err, rc: err.strip().split()[0] if re.match(r"^\d+", err.strip()) else None),
            "pixelmatch": (["node", os.path.join(HERE, "visual_diff_bench.mjs"), base, cur,
                            os.path.join(scratch, "pixelmatch.png")], None,
                           lambda out, err, rc: out.strip() if rc == 0 and out.strip().isdigit() else None),
        }
        results = {k: {"time": [], "rss": [], "count": None, "failure": None} for k in tools}
        for i in range(o.runs):
            names = list(tools)
            if i % 2:
                names.reverse()
            for name in names:
                argv, env, count_of = tools[name]
                t, rss, out, err, rc = timed_rss(argv, env)
                count = count_of(out, err, rc)
                if count is None:
                    results[name]["failure"] = "exit %d: %s" % (rc, (err or out).strip()[:200])
                    continue
                results[name]["count"] = count
                results[name]["time"].append(t)
                results[name]["rss"].append(rss)

        print("pair: %dx%d element screenshots of %s, four lines changed" % (WIDTH, HEIGHT, url))
        med = {}
        for name, r in results.items():
            if not r["time"]:
                print("  %-11s no count: %s" % (name, r["failure"]))
                continue
            med[name] = (statistics.median(r["time"]), max(r["rss"]))
            print("  %-11s changed %-8s median %6.2f s  peak RSS %7.1f MB  runs %s" % (
                name, r["count"], med[name][0], med[name][1] / 1e6, " ".join("%.2f" % t for t in r["time"])))
        if "tarvinex" in med and "compare" in med:
            print("  ratio to compare: time %.3f (goal at most 0.3), peak memory %.4f (goal at most 0.05)" % (
                med["tarvinex"][0] / med["compare"][0], med["tarvinex"][1] / med["compare"][1]))
        if "tarvinex" in med and "pixelmatch" in med:
            print("  ratio to pixelmatch: time %.3f, peak memory %.4f" % (
                med["tarvinex"][0] / med["pixelmatch"][0], med["tarvinex"][1] / med["pixelmatch"][1]))
    finally:
        server.shutdown()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
