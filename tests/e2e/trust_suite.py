#!/usr/bin/env python3
"""After the worker's -importRootCACert, a user's browsers trust the service:
headless Chromium (NSS database ~/.pki/nssdb) and Firefox ESR, with a
profile in each folder Firefox keeps them in (~/.config/mozilla/firefox and
~/.mozilla/firefox through their profiles.ini, a snap profile found by its
database), call the installed service over TLS without being told to ignore
certificate errors. A Chromium of a user without the import is refused, so
the import is what makes the difference. certutil lists both roots once,
trusted "C,,", after one and after two imports, and the policy file lists
them once beside what it held. Run as root where mount namespaces work, the
import also writes Firefox's real policy file (/etc/firefox/policies, in a
private overlay of /etc), and a profile made after the import trusts the
service through it, where the same fresh profile without it does not. A page
served from http://localhost:<port> signs on a SoftHSM2 token.

    trust_suite.py SOURCE_DIR BUILD_DIR

Everything lives in one temporary folder, removed at the end unless the
suite fails and ULVQUIB_KEEP_E2E is set.
"""
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from browser_suite import SOFTHSM_MODULE, Checks, free_ports, run_suite, stop_process, verifies_attached  # noqa: E402

PAGE_WAIT_SECONDS = 90
PIN = "123456"
SIGNED_TEXT = "signed from localhost"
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
        self.config = {"service": service, "pin": PIN, "data": SIGNED_TEXT}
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
            return self.answer(json.dumps(self.server.config).encode(), "application/json")
        if name not in ("trust.html", "sign.html", "service.js"):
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
        self.tokens = self.work / "tokens"
        self.policies = self.work / "policies"
        # A profile in each folder Firefox keeps them in; the first two as
        # profiles.ini lists a fresh one (no database until the import makes
        # it), the snap one found by the database it has.
        self.profiles = {
            "~/.config/mozilla/firefox": self.home / ".config/mozilla/firefox/quib.default",
            "~/.mozilla/firefox": self.home / ".mozilla/firefox/quib.default",
            "~/snap/firefox/common/.mozilla/firefox": self.home / "snap/firefox/common/.mozilla/firefox/snap.default",
        }
        self.checks = Checks()
        self.server = None

    def environment(self, home, policy_override=True):
        env = dict(os.environ, HOME=str(home), SOFTHSM2_CONF=str(self.tokens / "softhsm2.conf"),
                   ULVQUIB_PKCS11_MODULE=SOFTHSM_MODULE,
                   ULVQUIB_APPDATA_DIR=str(self.appdata), ULVQUIB_TEMP_DIR=str(self.work / "temp"),
                   ULVQUIB_RUNTIME_DIR=str(self.work / "runtime"), ULVQUIB_LOCK_DIR=str(self.work / "lock"),
                   ULVQUIB_DUMP_DIR=str(self.work / "dump"), ULVQUIB_SYSTEM_DIR=str(self.work / "system"),
                   ULVQUIB_TRUST_DIR=str(self.work / "trust"), ULVQUIB_FIREFOX_POLICY_DIR=str(self.policies),
                   ULVQUIB_PORTS="port=" + " ".join(map(str, self.ports)))
        env.pop("XDG_CONFIG_HOME", None)
        if not policy_override:
            env.pop("ULVQUIB_FIREFOX_POLICY_DIR")
        return env

    def set_up(self):
        for folder in (self.work / "system", self.logs, self.work / "temp", self.work / "dump",
                       self.work / "lock", self.home, self.policies):
            folder.mkdir(parents=True)
        (self.work / "runtime").mkdir(mode=0o700)
        (self.work / "system/ULVQUIBTessivane.ini").write_text(
            f"[ULVQUIBTessivane]\nLog File={self.logs}/ZKLog.log\nLog Level=5\n")
        self.ports = free_ports(3)
        subprocess.run([str(self.source / "tests/tokens/make-test-tokens"), str(self.tokens)], check=True,
                       capture_output=True)
        subprocess.run([str(self.source / "scripts/install"), str(self.install)], check=True, capture_output=True,
                       env=dict(os.environ, ULVQUIB_BUILD_DIR=str(self.build), ULVQUIB_APPDATA_DIR=str(self.appdata)))
        subprocess.run([str(self.source / "scripts/make-credentials"), str(self.appdata / "ULVQUIBTessivane")],
                       check=True, capture_output=True)
        for folder, profile in self.profiles.items():
            profile.mkdir(parents=True)
            (profile / "user.js").write_text(FIREFOX_PREFS)
            if folder.startswith("~/snap"):
                subprocess.run(["certutil", "-N", "-d", f"sql:{profile}", "--empty-password"], check=True)
            else:
                (profile.parent / "profiles.ini").write_text(
                    "[General]\nStartWithLastProfile=1\nVersion=2\n\n"
                    f"[Profile0]\nName=quib\nIsRelative=1\nPath={profile.name}\nDefault=1\n")
        # The administrator's policy, which the import adds to.
        (self.policies / "policies.json").write_text(
            '{"policies": {"DisableAppUpdate": true, "Certificates": {"Install": ["/etc/corp-root.pem"]}}}\n')

    def check_components(self):
        """scripts/install left the adapter's and the component's display
        name and version where the About box reads them."""
        folder = self.appdata / "ULVQUIBTessivane/Components"
        found = {p.name: p.read_text() for p in folder.iterdir()} if folder.is_dir() else {}
        self.checks.equal("the installation describes the adapter and the component for the About box", found, {
            "ULVZKQUIBCryptQVXAdapterDisplayName.txt": "ULVZKQUIBCryptQVXAdapter",
            "ULVZKQUIBCryptQVXAdapterVersion.txt": "1,0,20,1127",
            "ULVZKQUIBCryptQVXDisplayName.txt": "ULVZKQUIBCryptQVX",
            "ULVZKQUIBCryptQVXVersion.txt": "1.0.0"})

    def import_roots(self, command_prefix=(), policy_override=True):
        worker = subprocess.run([*command_prefix, str(self.install / "ULVQUIBTessivaneWorker"), "-importRootCACert"],
                                env=self.environment(self.home, policy_override), capture_output=True, timeout=120)
        return worker.returncode

    def listing(self, database):
        out = subprocess.run(["certutil", "-L", "-d", f"sql:{database}"], capture_output=True, text=True).stdout
        rows = [re.match(r"^(.*\S)\s+(\S*,\S*,\S*)\s*$", line) for line in out.splitlines()]
        return sorted(f"{m[1]}|{m[2]}" for m in rows if m and m[1] != "Certificate Nickname")

    def anchors(self):
        return sorted(str(p) for p in (self.work / "trust").iterdir())

    def check_import(self, run):
        c = self.checks
        c.equal(f"import {run} exits 0", self.import_roots(), 0)
        want = [f"{name}|C,," for name in ROOTS]
        c.equal(f"import {run}: Chromium's NSS database trusts both roots once", self.listing(self.home / ".pki/nssdb"), want)
        for folder, profile in self.profiles.items():
            c.equal(f"import {run}: the Firefox profile in {folder} trusts both roots once", self.listing(profile), want)
        c.equal(f"import {run}: the trust folder holds both roots", len(self.anchors()), 2)
        policy = json.loads((self.policies / "policies.json").read_text())["policies"]
        c.equal(f"import {run}: the policy installs both roots once, beside the administrator's",
                sorted(policy["Certificates"]["Install"]), sorted(["/etc/corp-root.pem", *self.anchors()]))
        c.equal(f"import {run}: the policy keeps the administrator's other policies", policy.get("DisableAppUpdate"), True)

    def listening_line(self):
        """The server's log line that says it serves the address the pages call."""
        return f"ULVQUIBTessivane at 127.0.0.1:{self.ports[0]} launch state: Success"

    def start_service(self):
        self.server_output = open(self.work / "server.out", "wb")
        self.server = subprocess.Popen([str(self.install / "ULVQUIBTessivane")], env=self.environment(self.home),
                                       cwd=self.work, stdin=subprocess.DEVNULL, stdout=self.server_output,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        started = self.listening_line()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.server.poll() is None:
            if started in self.log_text():
                return
            time.sleep(0.2)
        raise RuntimeError("the service did not start listening")

    def log_text(self):
        return "".join(p.read_text(errors="replace") for p in sorted(self.logs.rglob("*")) if p.is_file())

    def visit(self, page, browser, argv, home, command_prefix=()):
        """Runs the browser on the page until it sent its reply; the reply."""
        output = open(self.work / f"{browser}.out", "wb")
        process = subprocess.Popen([*command_prefix, *argv], env=dict(os.environ, HOME=str(home), MOZ_HEADLESS="1"),
                                   stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        try:
            with page.arrived:
                page.arrived.wait_for(lambda: browser in page.replies, PAGE_WAIT_SECONDS)
        finally:
            stop_process(process, wait=5)
            output.close()
        return page.replies.get(browser)

    def firefox(self, page, name, profile, url, home, command_prefix=()):
        return self.visit(page, name, ["firefox-esr", "--headless", "--no-remote", "--profile", str(profile),
                                       url + name], home, command_prefix)

    def fresh_profile(self, name):
        profile = self.work / name
        profile.mkdir()
        (profile / "user.js").write_text(FIREFOX_PREFS)
        return profile

    def check_browsers(self, page):
        url = f"http://127.0.0.1:{page.server_address[1]}/trust.html?browser="
        c = self.checks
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

        for number, (folder, profile) in enumerate(self.profiles.items()):
            reply = self.firefox(page, f"firefox{number}", profile, url, self.home)
            c.expect(f"Firefox with the imported profile in {folder} reaches the service over TLS",
                     reply and reply.get("result") == "0", reply)

    def overlay(self):
        """A command prefix that runs a program with a private copy of /etc
        whose changes land in the work folder: the real policy folder,
        written and read without touching the machine's."""
        upper, scratch = self.work / "etc-upper", self.work / "etc-work"
        upper.mkdir(exist_ok=True)
        scratch.mkdir(exist_ok=True)
        script = (f'mount -t overlay overlay -o lowerdir=/etc,upperdir="{upper}",workdir="{scratch}" /etc '
                  '&& exec "$@"')
        return ("unshare", "--mount", "--propagation", "private", "sh", "-c", script, "overlay")

    def overlay_works(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            return False
        probe = subprocess.run([*self.overlay(), "true"], capture_output=True)
        return probe.returncode == 0

    def plant_system_policy(self):
        """An administrator's policy in the private /etc, in place of
        whatever policy the machine has: other certificates and another
        policy, which the import adds to. The policy it holds."""
        policy = {"policies": {"DisableAppUpdate": True,
                               "Certificates": {"Install": ["/etc/corp-root.pem", str(self.tokens / "ca.pem")]}}}
        folder = self.work / "etc-upper/firefox/policies"
        folder.mkdir(parents=True)
        (folder / "policies.json").write_text(json.dumps(policy, indent=2) + "\n")
        return policy

    def check_system_policy(self, planted, written):
        """The policy file the import wrote lists each root once and keeps
        what the administrator's held: its certificates in their order and
        its other policies."""
        c = self.checks
        roots = self.anchors()
        policies = json.loads(written.read_text()).get("policies", {}) if written.exists() else {}
        installs = policies.get("Certificates", {}).get("Install", [])
        c.equal("run as root, the import lists each root once in /etc/firefox/policies/policies.json",
                sorted(path for path in installs if path in roots), roots)
        c.equal("and keeps the administrator's certificates there in their order",
                [path for path in installs if path not in roots], planted["policies"]["Certificates"]["Install"])
        c.equal("and the administrator's other policies", {k: v for k, v in policies.items() if k != "Certificates"},
                {k: v for k, v in planted["policies"].items() if k != "Certificates"})

    def check_policy(self, page):
        """Run as root, the import writes /etc/firefox/policies/policies.json
        beside an administrator's policy; a profile made after it trusts the
        service through it."""
        c = self.checks
        if not self.overlay_works():
            print("trust suite: the system policy file is checked only as root with mount namespaces")
            return
        planted = self.plant_system_policy()
        url = f"http://127.0.0.1:{page.server_address[1]}/trust.html?browser="
        fresh_home = self.work / "fresh-home"
        fresh_home.mkdir()
        reply = self.firefox(page, "no-policy", self.fresh_profile("no-policy-profile"), url, fresh_home,
                             self.overlay())
        c.expect("a Firefox profile made later with only the administrator's policy is refused",
                 reply and "transportError" in reply, reply)
        c.equal("import as root exits 0", self.import_roots(self.overlay(), policy_override=False), 0)
        self.check_system_policy(planted, self.work / "etc-upper/firefox/policies/policies.json")
        reply = self.firefox(page, "policy", self.fresh_profile("policy-profile"), url, fresh_home, self.overlay())
        c.expect("a Firefox profile made after the import reaches the service through the policy",
                 reply and reply.get("result") == "0", reply)

    def check_localhost_page(self, page):
        c = self.checks
        url = f"http://localhost:{page.server_address[1]}/sign.html?browser=localhost"
        reply = self.visit(page, "localhost", ["chromium", *CHROMIUM_FLAGS,
                                               f"--user-data-dir={self.work / 'localhost-profile'}", url], self.home)
        reply = reply or {}
        c.equal("the page's origin is localhost", reply.get("origin"), f"http://localhost:{page.server_address[1]}")
        signed = reply.get("signed", {}).get("result", "")
        c.expect("a page from http://localhost:<port> signs, and the signature verifies",
                 verifies_attached(signed, SIGNED_TEXT, self.tokens / "ca.pem", self.work / "localhost.p7s"), reply)

    def run(self):
        self.set_up()
        self.check_components()
        self.check_import("once")
        self.check_import("twice")
        page = None
        try:
            self.start_service()
            page = Page(f"https://127.0.0.1:{self.ports[0]}/")
            threading.Thread(target=page.serve_forever, daemon=True).start()
            self.check_browsers(page)
            self.check_localhost_page(page)
            self.check_policy(page)
        finally:
            if page:
                page.shutdown()
            if self.server:
                stop_process(self.server, wait=30)
                self.server_output.close()
        print(f"trust suite: {self.checks.passed} passed, {len(self.checks.failed)} failed")
        return not self.checks.failed


def main():
    return run_suite("trust", __doc__, 2, ("chromium", "firefox-esr", "certutil", "openssl", "certtool", "p11tool",
                                           "softhsm2-util"),
                     lambda work: Suite(sys.argv[1], sys.argv[2], work).run())


if __name__ == "__main__":
    sys.exit(main())
