#!/usr/bin/env python3
"""After the worker's -importRootCACert, a user's browsers trust the service:
headless Chromium (NSS database ~/.pki/nssdb) and Firefox ESR (a fresh
profile the import found under ~/.mozilla/firefox) call the installed
service over TLS without being told to ignore certificate errors. A Chromium
of a user without the import is refused, so the import is what makes the
difference. certutil lists both roots once, trusted "C,,", after one and
after two imports.

    trust_suite.py SOURCE_DIR BUILD_DIR

Everything lives in one temporary folder, removed at the end unless the
suite fails and ULVQUIB_KEEP_E2E is set.
"""
import http.server
import json
import os
import re
import subprocess
import sys
import threading
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from browser_suite import Checks, free_ports, run_suite, stop_process  # noqa: E402

PAGE_WAIT_SECONDS = 90
ROOTS = ["ULVQUIB Local Root EC", "ULVQUIB Local Root RSA"]
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync"]
FIREFOX_PREFS = """user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.enabled", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("security.enterprise_roots.enabled", false);
"""


class Page(http.server.ThreadingHTTPServer):
    """Serves trust.html with its script and configuration; keeps each
    browser's reply."""

    daemon_threads = True

    def __init__(self, service):
        super().__init__(("127.0.0.1", 0), PageHandler)
        self.folder = Path(__file__).resolve().parent
        self.service = service
        self.replies = {}
        self.arrived = threading.Condition()


class PageHandler(http.server.BaseHTTPRequestHandler):
    TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8"}

    def log_message(self, *args):
        pass

    def answer(self, body, kind):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def query(self):
        return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))

    def do_GET(self):
        name = urllib.parse.urlsplit(self.path).path.lstrip("/")
        if name == "config.json":
            config = {"service": self.server.service}
            return self.answer(json.dumps(config).encode(), "application/json")
        if name not in ("trust.html", "service.js"):
            return self.send_error(404)
        path = self.server.folder / name
        self.answer(path.read_bytes(), self.TYPES[path.suffix])

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if not self.path.startswith("/results"):
            return self.send_error(404)
        with self.server.arrived:
            self.server.replies[self.query().get("browser", "")] = json.loads(body)
            self.server.arrived.notify_all()
        self.answer(b"thanks", "text/plain")


class Suite:
    def __init__(self, source, build, work):
        self.source, self.build, self.work = Path(source), Path(build), Path(work)
        self.install = self.work / "install"
        self.appdata = self.work / "appdata"
        self.home = self.work / "home"
        self.logs = self.work / "log"
        self.profile = self.home / ".mozilla/firefox/quib.default"
        self.checks = Checks()
        self.server = None

    def environment(self, home):
        return dict(os.environ, HOME=str(home),
                    ULVQUIB_APPDATA_DIR=str(self.appdata), ULVQUIB_TEMP_DIR=str(self.work / "temp"),
                    ULVQUIB_RUNTIME_DIR=str(self.work / "runtime"), ULVQUIB_LOCK_DIR=str(self.work / "lock"),
                    ULVQUIB_DUMP_DIR=str(self.work / "dump"), ULVQUIB_SYSTEM_DIR=str(self.work / "system"),
                    ULVQUIB_TRUST_DIR=str(self.work / "trust"),
                    ULVQUIB_PORTS="port=" + " ".join(map(str, self.ports)))

    def set_up(self):
        for folder in (self.work / "system", self.logs, self.work / "temp", self.work / "dump",
                       self.work / "lock", self.home):
            folder.mkdir(parents=True)
        (self.work / "runtime").mkdir(mode=0o700)
        (self.work / "system/ULVQUIBTessivane.ini").write_text(
            f"[ULVQUIBTessivane]\nLog File={self.logs}/ZKLog.log\nLog Level=5\n")
        self.ports = free_ports(3)
        subprocess.run([str(self.source / "scripts/install"), str(self.install)], check=True, capture_output=True,
                       env=dict(os.environ, ULVQUIB_BUILD_DIR=str(self.build), ULVQUIB_APPDATA_DIR=str(self.appdata)))
        subprocess.run([str(self.source / "scripts/make-credentials"), str(self.appdata / "ULVQUIBTessivane")],
                       check=True, capture_output=True)
        # A fresh Firefox profile as profiles.ini lists it; its NSS database
        # does not exist until the import or Firefox makes it.
        self.profile.mkdir(parents=True)
        (self.profile / "user.js").write_text(FIREFOX_PREFS)
        (self.profile.parent / "profiles.ini").write_text(
            "[General]\nStartWithLastProfile=1\nVersion=2\n\n"
            "[Profile0]\nName=quib\nIsRelative=1\nPath=quib.default\nDefault=1\n")

    def import_roots(self):
        worker = subprocess.run([str(self.install / "ULVQUIBTessivaneWorker"), "-importRootCACert"],
                                env=self.environment(self.home), capture_output=True, timeout=120)
        return worker.returncode

    def listing(self, database):
        out = subprocess.run(["certutil", "-L", "-d", f"sql:{database}"], capture_output=True, text=True).stdout
        rows = [re.match(r"^(.*\S)\s+(\S*,\S*,\S*)\s*$", line) for line in out.splitlines()]
        return sorted(f"{m[1]}|{m[2]}" for m in rows if m and m[1] != "Certificate Nickname")

    def check_import(self, run):
        c = self.checks
        c.equal(f"import {run} exits 0", self.import_roots(), 0)
        want = [f"{name}|C,," for name in ROOTS]
        c.equal(f"import {run}: Chromium's NSS database trusts both roots once", self.listing(self.home / ".pki/nssdb"), want)
        c.equal(f"import {run}: the Firefox profile trusts both roots once", self.listing(self.profile), want)
        c.equal(f"import {run}: the trust folder holds both roots", len(list((self.work / "trust").iterdir())), 2)

    def start_service(self):
        self.server_output = open(self.work / "server.out", "wb")
        self.server = subprocess.Popen([str(self.install / "ULVQUIBTessivane")], env=self.environment(self.home),
                                       cwd=self.work, stdin=subprocess.DEVNULL, stdout=self.server_output,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        started = f"ULVQUIBTessivane at 127.0.0.1:{self.ports[0]} launch state: Success"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.server.poll() is None:
            if started in self.log_text():
                return
            time.sleep(0.2)
        raise RuntimeError("the service did not start listening")

    def log_text(self):
        return "".join(p.read_text(errors="replace") for p in sorted(self.logs.rglob("*")) if p.is_file())

    def visit(self, page, browser, argv, home):
        """Runs the browser on the page until it sent its reply; the reply."""
        output = open(self.work / f"{browser}.out", "wb")
        process = subprocess.Popen(argv, env=dict(os.environ, HOME=str(home), MOZ_HEADLESS="1"),
                                   stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        try:
            with page.arrived:
                page.arrived.wait_for(lambda: browser in page.replies, PAGE_WAIT_SECONDS)
        finally:
            stop_process(process, wait=5)
            output.close()
        return page.replies.get(browser)

    def check_browsers(self):
        page = Page(f"https://127.0.0.1:{self.ports[0]}/")
        threading.Thread(target=page.serve_forever, daemon=True).start()
        url = f"http://127.0.0.1:{page.server_address[1]}/trust.html?browser="
        c = self.checks
        try:
            reply = self.visit(page, "chromium", ["chromium", *CHROMIUM_FLAGS,
                                                  f"--user-data-dir={self.work / 'chromium-profile'}",
                                                  url + "chromium"], self.home)
            c.expect("Chromium of the user reaches the service over TLS", reply and reply.get("result") == "0", reply)

            stranger = self.work / "stranger"
            (stranger / ".pki/nssdb").mkdir(parents=True)
            subprocess.run(["certutil", "-N", "-d", f"sql:{stranger / '.pki/nssdb'}", "--empty-password"], check=True)
            reply = self.visit(page, "stranger", ["chromium", *CHROMIUM_FLAGS,
                                                  f"--user-data-dir={self.work / 'stranger-profile'}",
                                                  url + "stranger"], stranger)
            c.expect("Chromium without the import is refused", reply and "transportError" in reply, reply)

            reply = self.visit(page, "firefox", ["firefox-esr", "--headless", "--no-remote", "--profile",
                                                 str(self.profile), url + "firefox"], self.home)
            c.expect("Firefox with the imported profile reaches the service over TLS",
                     reply and reply.get("result") == "0", reply)
        finally:
            page.shutdown()

    def run(self):
        self.set_up()
        self.check_import("once")
        self.check_import("twice")
        try:
            self.start_service()
            self.check_browsers()
        finally:
            if self.server:
                stop_process(self.server, wait=30)
                self.server_output.close()
        print(f"trust suite: {self.checks.passed} passed, {len(self.checks.failed)} failed")
        return not self.checks.failed


def main():
    return run_suite("trust", __doc__, 2, ("chromium", "firefox-esr", "certutil", "openssl", "certtool"),
                     lambda work: Suite(sys.argv[1], sys.argv[2], work).run())


if __name__ == "__main__":
    sys.exit(main())
