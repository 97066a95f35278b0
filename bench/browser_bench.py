#!/usr/bin/env python3
"""Wall time of one browser run through `tarvinex run` beside the same work through playwright-core.

One loopback page (python's http.server on 127.0.0.1), one text extraction and one element
screenshot: a browser.capture spec for `tarvinex run`, and browser_bench.mjs (playwright-core
launching /usr/bin/chromium). The two whole commands alternate for --runs rounds; prints the median
wall time of each, the ratio (goal: at most 1.0) and, as the floor under both, the median time from
launching Chromium with --remote-debugging-pipe to its first reply.

  browser_bench.py [--runs N] [--program PATH]

Needs `npm ci --prefix bench` (scripts/install-deps does it) and a Release build (`make bench`).
"""

import argparse
import fcntl
import functools
import http.server
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = "/usr/bin/chromium"
PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>bench</title>
<style>body{margin:0;font-family:monospace} #hero{width:320px;height:120px;background:#2a6;color:#fff;padding:8px}</style>
</head><body><h1>Welcome</h1><div id="hero">A box to capture <b>bold</b> and plain.</div>
<p>Some text below.</p></body></html>
"""
ENVIRONMENT = {"viewport": {"width": 800, "height": 600}, "locale": "de-CH", "timezone": "UTC",
               "animations": "disabled", "lazyLoad": "eager", "fonts": "monospace", "randomness": "fixed"}
# The runtime's switches (src/browser/runtime.cpp), for the first-reply floor.
SWITCHES = [
    "--no-first-run", "--no-default-browser-check", "--headless", "--hide-scrollbars", "--mute-audio",
    "--disable-background-networking", "--enable-features=NetworkService,NetworkServiceInProcess",
    "--disable-background-timer-throttling", "--disable-backgrounding-occluded-windows", "--disable-breakpad",
    "--disable-client-side-phishing-detection", "--disable-default-apps", "--disable-dev-shm-usage",
    "--disable-extensions", "--disable-features=LazyImageLoading,LazyFrameLoading", "--disable-hang-monitor",
    "--disable-ipc-flooding-protection", "--disable-popup-blocking", "--disable-prompt-on-repost",
    "--disable-renderer-backgrounding", "--disable-sync", "--force-color-profile=srgb", "--metrics-recording-only",
    "--safebrowsing-disable-auto-update", "--enable-automation", "--password-store=basic", "--use-mock-keychain",
    "--window-size=800,600", "--lang=de-CH", "--disable-component-update", "--remote-debugging-pipe",
]


def spec(url, digest):
    inputs = {"environment": ENVIRONMENT, "steps": [],
              "extract": [{"id": "heading", "kind": "text", "selector": "h1", "expected": "Welcome"}],
              "captures": [{"id": "hero", "kind": "screenshot", "selector": "#hero", "expectedSha256": digest}]}
    return {"apiVersion": "tarvinex.localaction/v1", "kind": "ActionSpec",
            "metadata": {"id": "browser-bench", "version": "1.0.0"},
            "action": {"id": "browser.capture", "version": "v1"}, "target": {"url": url}, "inputs": inputs}


def timed(argv):
    start = time.monotonic()
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return time.monotonic() - start, r


def first_reply(scratch):
    """Seconds from launching Chromium to its reply to Browser.getVersion over the pipe."""
    profile = tempfile.mkdtemp(dir=scratch)
    to_browser_r, to_browser_w = os.pipe()
    from_browser_r, from_browser_w = os.pipe()
    argv = [CHROMIUM, *SWITCHES, "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")
    argv.append("about:blank")

    # The child's ends go above 4 first, so moving them onto 3 and 4 cannot overwrite one another.
    child_r = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD_CLOEXEC, 10)
    child_w = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(to_browser_r)
    os.close(from_browser_w)

    def child_fds():
        # The pipe ends on descriptors 3 (commands) and 4 (replies), as the runtime hands them over.
        os.dup2(child_r, 3)
        os.dup2(child_w, 4)

    start = time.monotonic()
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         preexec_fn=child_fds, pass_fds=(3, 4), start_new_session=True)
    os.close(child_r)
    os.close(child_w)
    got = b""
    try:
        os.write(to_browser_w, b'{"id":1,"method":"Browser.getVersion"}\0')
        while b"\0" not in got:
            chunk = os.read(from_browser_r, 65536)
            if not chunk:
                break
            got += chunk
    except BrokenPipeError:
        pass
    finally:
        elapsed = time.monotonic() - start
        # The whole group at once: zygote and renderers outlive the main process otherwise.
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()
    os.close(to_browser_w)
    os.close(from_browser_r)
    shutil.rmtree(profile, ignore_errors=True)
    if b'"id":1' not in got:
        raise RuntimeError("no reply from the browser")
    return elapsed


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--program", default=os.path.join(HERE, "..", "build-release", "cmd", "tarvinex", "tarvinex"))
    o = ap.parse_args()
    if o.runs < 1:
        ap.error("--runs must be positive")
    if not os.path.exists(os.path.join(HERE, "node_modules", "playwright-core")):
        sys.exit("bench/node_modules/playwright-core is missing: run `npm ci --prefix bench`")

    scratch = tempfile.mkdtemp(prefix="browser_bench_")
    site = os.path.join(scratch, "site")
    os.mkdir(site)
    with open(os.path.join(site, "index.html"), "w") as f:
        f.write(PAGE)
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=site)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/index.html" % server.server_address[1]
    spec_path = os.path.join(scratch, "spec.json")

    def write_spec(digest):
        with open(spec_path, "w") as f:
            json.dump(spec(url, digest), f)

    def ours():
        t, r = timed([o.program, "--artifact-dir", os.path.join(scratch, "artifacts"), "run", spec_path])
        return t, r

    def theirs():
        return timed(["node", os.path.join(HERE, "browser_bench.mjs"), url, "h1", "Welcome", "#hero", pw_digest])

    try:
        # A first run of each gives the digests its later runs expect.
        write_spec("sha256:" + "0" * 64)
        _, r = ours()
        doc = json.loads(r.stdout)
        actual = [a.get("actual") for a in doc.get("assertions", []) if a.get("id") == "artifact.hero"]
        if r.returncode != 1 or not actual:
            sys.exit("tarvinex run: exit %d\n%s%s" % (r.returncode, r.stdout, r.stderr))
        write_spec(actual[0])
        pw_digest = ""
        _, r = theirs()
        if r.returncode != 0:
            sys.exit("playwright: exit %d\n%s%s" % (r.returncode, r.stdout, r.stderr))
        pw_digest = r.stdout.strip()

        times = {"tarvinex": [], "playwright": [], "first reply": []}
        for i in range(o.runs):
            # Alternate which goes first, so a change in the machine's load touches both alike.
            order = [("tarvinex", ours), ("playwright", theirs)]
            if i % 2:
                order.reverse()
            for name, call in order:
                t, r = call()
                if r.returncode != 0:
                    sys.exit("%s: exit %d\n%s%s" % (name, r.returncode, r.stdout, r.stderr))
                times[name].append(t)
            times["first reply"].append(first_reply(scratch))
        shutil.rmtree(os.path.join(scratch, "artifacts"), ignore_errors=True)

        med = {k: statistics.median(v) for k, v in times.items()}
        print("page %s: text of h1, screenshot of #hero (tarvinex %s, playwright %s)" % (url, actual[0], pw_digest))
        print("%d alternating runs, median wall time of each whole command" % o.runs)
        for k in ("tarvinex", "playwright", "first reply"):
            print("  %-38s median %6.2f s   runs %s" % (
                {"tarvinex": "tarvinex run spec.json", "playwright": "node browser_bench.mjs (playwright)",
                 "first reply": "launch to first reply (floor)"}[k],
                med[k], " ".join("%.2f" % t for t in times[k])))
        print("  ratio tarvinex / playwright: %.2f (goal: at most 1.0)" % (med["tarvinex"] / med["playwright"]))
    finally:
        server.shutdown()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
