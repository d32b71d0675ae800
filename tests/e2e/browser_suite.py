#!/usr/bin/env python3
"""A web page in headless Chromium works with the installed signing service
on SoftHSM2 tokens, as a user's browser would: our root is trusted through
the NSS database of a temporary HOME, nothing is told to ignore certificate
errors. The page reports what it saw; every signature, envelope and XML
signature is then checked here with openssl and xmlsec1, and the service's
log of the whole run is scanned for the PIN, the token keys and the secret the
page shared with the service.

    browser_suite.py SOURCE_DIR BUILD_DIR

Everything lives in one temporary folder, removed at the end unless the
suite fails and ULVQUIB_KEEP_E2E is set.
"""
import base64
import errno
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

PIN = "739182645013"
WRONG_PIN = "580264917"
SO_PIN = "12345678"
SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
SIGNED_TEXT = "Hợp đồng ký số – browser suite"
ENVELOPE_TEXT = "Bí mật cho thẻ – opened by the page"
RESULTS_WAIT_SECONDS = 180
SHA256_OID = "2.16.840.1.101.3.4.2.1"

XML_TEMPLATE = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<Document xmlns:p="urn:example:payload">\n'
    '  <Payload Id="data"><p:item amount="10">Hợp đồng &amp; more</p:item></Payload>\n'
    '  <ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#" Id="sig"><ds:SignedInfo>'
    '<ds:CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>'
    '<ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>'
    '<ds:Reference URI=""><ds:Transforms>'
    '<ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>'
    '<ds:Transform Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/></ds:Transforms>'
    '<ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><ds:DigestValue></ds:DigestValue>'
    '</ds:Reference></ds:SignedInfo><ds:SignatureValue/></ds:Signature>\n</Document>\n')


def run(args, **options):
    return subprocess.run(args, check=True, capture_output=True, **options)


def text_of(args, **options):
    return run(args, text=True, **options).stdout.strip()


def free_ports(count):
    """Ports free on 127.0.0.1 and ::1 now; held together so they differ."""
    held, ports = [], []
    while len(ports) < count:
        four = socket.socket(socket.AF_INET)
        four.bind(("127.0.0.1", 0))
        port = four.getsockname()[1]
        held.append(four)
        try:
            six = socket.socket(socket.AF_INET6)
            six.bind(("::1", port))
            held.append(six)
        except OSError as error:
            six.close()
            if error.errno == errno.EADDRINUSE:
                continue  # without IPv6 on the loopback the IPv4 daemons serve alone
        ports.append(port)
    for sock in held:
        sock.close()
    return ports


class Checks:
    """A named list of verdicts; the suite fails when any is false."""

    def __init__(self):
        self.failed = []
        self.passed = 0

    def expect(self, name, condition, detail=""):
        if condition:
            self.passed += 1
            print(f"ok    {name}")
        else:
            self.failed.append(name)
            print(f"FAIL  {name} {detail}")

    def equal(self, name, got, want):
        self.expect(name, got == want, f"\n      got:  {got!r}\n      want: {want!r}")


class Page(http.server.ThreadingHTTPServer):
    """Serves the test page and its configuration on 127.0.0.1, takes the
    page's results and its request to remove a token."""

    daemon_threads = True

    def __init__(self, folder, config, remove_token):
        super().__init__(("127.0.0.1", 0), PageHandler)
        self.folder = folder
        self.config = config
        self.remove_token = remove_token
        self.results = None
        self.done = threading.Event()


class PageHandler(http.server.BaseHTTPRequestHandler):
    TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8"}

    def log_message(self, *args):
        pass

    def answer(self, body, kind="text/plain"):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        name = self.path.split("?")[0].lstrip("/")
        if name == "config.json":
            return self.answer(json.dumps(self.server.config).encode(), "application/json")
        path = self.server.folder / name
        if "/" in name or path.suffix not in self.TYPES or not path.is_file():
            return self.send_error(404)
        self.answer(path.read_bytes(), self.TYPES[path.suffix])

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/control/remove-token":
            self.server.remove_token()
            return self.answer(b"removed")
        if self.path == "/results":
            self.server.results = json.loads(body)
            self.answer(b"thanks")
            self.server.done.set()
            return
        self.send_error(404)


def verifies_attached(signature, text, ca, path):
    """openssl's check of an attached CMS SignedData, given in Base64,
    against the root certificate `ca`: true when it verifies and holds
    `text`. Its DER goes to `path` (empty when it is no Base64)."""
    try:
        der = base64.b64decode(signature or "", validate=True)
    except ValueError:
        der = b""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(der)
    result = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-CAfile", str(ca),
                             "-in", str(path)], capture_output=True)
    return result.returncode == 0 and result.stdout == text.encode()


def stop_process(process, wait=20):
    """SIGTERM to the process group, SIGKILL after `wait` seconds; the exit code."""
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            return process.wait(wait)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            return process.wait()
    return process.returncode


class Suite:
    def __init__(self, source, build, work):
        self.source, self.build, self.work = Path(source), Path(build), Path(work)
        self.tokens = self.work / "tokens"
        self.install = self.work / "install"
        self.appdata = self.work / "appdata"
        self.home = self.work / "home"
        self.logs = self.work / "log"
        self.checks = Checks()
        self.server = None
        self.chromium = None

    # ---- Setting up ----------------------------------------------------------

    def make_tokens(self):
        run([str(self.source / "tests/tokens/make-test-tokens"), str(self.tokens)])
        self.token_env = {"SOFTHSM2_CONF": str(self.tokens / "softhsm2.conf")}
        # A PIN unlike anything else in a log, so that the scan finds it only where it leaked.
        for label in ("QUIB Token A", "QUIB Token B"):
            run(["p11tool", "--provider", SOFTHSM_MODULE, "--initialize-pin", f"--set-pin={PIN}",
                 "pkcs11:token=" + label.replace(" ", "%20")],
                env=dict(os.environ, GNUTLS_SO_PIN=SO_PIN, **self.token_env))
        self.serials = dict(line.split() for line in (self.tokens / "serials").read_text().splitlines())

    def install_service(self):
        run([str(self.source / "scripts/install"), str(self.install)],
            env=dict(os.environ, ULVQUIB_BUILD_DIR=str(self.build), ULVQUIB_APPDATA_DIR=str(self.appdata)))
        product = self.appdata / "ULVQUIBTessivane"
        run([str(self.source / "scripts/make-credentials"), str(product)])
        self.roots = [product / "tls/root-rsa.crt", product / "tls/root-ec.crt"]

    def trust_roots(self):
        nssdb = self.home / ".pki/nssdb"
        nssdb.mkdir(parents=True)
        run(["certutil", "-N", "-d", f"sql:{nssdb}", "--empty-password"])
        for root in self.roots:
            run(["certutil", "-A", "-d", f"sql:{nssdb}", "-n", root.stem, "-t", "C,,", "-i", str(root)])

    def start_service(self):
        system = self.work / "system"
        for folder in (system, self.logs, self.work / "temp", self.work / "dump", self.work / "lock"):
            folder.mkdir(parents=True)
        (self.work / "runtime").mkdir(mode=0o700)
        (system / "ULVQUIBTessivane.ini").write_text(
            f"[ULVQUIBTessivane]\nLog File={self.logs}/ZKLog.log\nLog Level=5\n")
        self.ports = free_ports(3)
        env = dict(os.environ, **self.token_env,
                   HOME=str(self.home),
                   ULVQUIB_APPDATA_DIR=str(self.appdata), ULVQUIB_TEMP_DIR=str(self.work / "temp"),
                   ULVQUIB_RUNTIME_DIR=str(self.work / "runtime"), ULVQUIB_LOCK_DIR=str(self.work / "lock"),
                   ULVQUIB_DUMP_DIR=str(self.work / "dump"), ULVQUIB_SYSTEM_DIR=str(system),
                   ULVQUIB_PORTS="port=" + " ".join(map(str, self.ports)),
                   ULVQUIB_PKCS11_MODULE=SOFTHSM_MODULE)
        env.pop("ULVQUIB_COM_DIR", None)
        self.server_output = open(self.work / "server.out", "wb")
        self.server = subprocess.Popen([str(self.install / "ULVQUIBTessivane")], env=env, cwd=self.work,
                                       stdin=subprocess.DEVNULL, stdout=self.server_output,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        # Its own log line, not a connect: another program could have taken the port meanwhile.
        started = f"ULVQUIBTessivane at 127.0.0.1:{self.ports[0]} launch state: Success"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.server.poll() is None:
            if started in self.log_text():
                return
            time.sleep(0.2)
        raise RuntimeError("the service did not start listening:\n" + self.tail(self.work / "server.out"))

    def log_text(self):
        return "".join(p.read_text(errors="replace") for p in sorted(self.logs.rglob("*")) if p.is_file())

    def remove_token_b(self):
        """Deletes token B's files, as a card pulled out of its reader."""
        for folder in (self.tokens / "tokens").iterdir():
            if b"QUIB Token B" in (folder / "token.object").read_bytes():
                shutil.rmtree(folder)

    def driver_envelope(self):
        plain = self.work / "driver-plain.txt"
        plain.write_text(ENVELOPE_TEXT, encoding="utf-8")
        der = run(["openssl", "cms", "-encrypt", "-aes256", "-binary", "-outform", "DER", "-in", str(plain),
                   str(self.tokens / "rsa.pem")]).stdout
        return base64.b64encode(der).decode()

    def run_page(self):
        config = {
            "service": f"https://127.0.0.1:{self.ports[0]}/",
            "serials": self.serials, "pin": PIN, "wrongPin": WRONG_PIN, "data": SIGNED_TEXT,
            "xmlTemplate": XML_TEMPLATE, "driverEnvelope": self.driver_envelope(),
            "caCertificate": self.certificate_base64("ca.pem"),
        }
        page = Page(Path(__file__).resolve().parent, config, self.remove_token_b)
        port = page.server_address[1]
        # A loopback name that the allow list does not hold (localhost itself is on it).
        config["foreignPage"] = f"http://foreign.localhost:{port}/foreign.html"
        threading.Thread(target=page.serve_forever, daemon=True).start()
        profile = self.work / "chromium-profile"
        profile.mkdir()
        self.chromium_output = open(self.work / "chromium.out", "wb")
        self.chromium = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile}", f"http://127.0.0.1:{port}/page.html"],
            env=dict(os.environ, HOME=str(self.home)), stdin=subprocess.DEVNULL, stdout=self.chromium_output,
            stderr=subprocess.STDOUT, start_new_session=True)
        try:
            if not page.done.wait(RESULTS_WAIT_SECONDS):
                raise RuntimeError("the page sent no results in time; Chromium said:\n" +
                                   self.tail(self.work / "chromium.out"))
        finally:
            stop_process(self.chromium, wait=5)
            page.shutdown()
        return page.results

    @staticmethod
    def tail(path, lines=40):
        try:
            return "\n".join(Path(path).read_text(errors="replace").splitlines()[-lines:])
        except OSError:
            return "(nothing)"

    # ---- Independent verifiers ------------------------------------------------

    def file_of(self, name, data):
        path = self.work / "verify" / name
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))
        return str(path)

    def decoded(self, name, text):
        try:
            return self.file_of(name, base64.b64decode(text, validate=True))
        except ValueError:
            return self.file_of(name, b"")

    def succeeds(self, args):
        return subprocess.run(args, capture_output=True).returncode == 0

    def cms_attached(self, signature):
        return verifies_attached(signature, SIGNED_TEXT, self.tokens / "ca.pem", self.work / "verify/attached.der")

    def cms_detached(self, signature):
        return self.succeeds(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-CAfile",
                              str(self.tokens / "ca.pem"), "-in", self.decoded("detached.der", signature),
                              "-content", self.file_of("data.txt", SIGNED_TEXT), "-out", "/dev/null"])

    def raw_signature(self, signature, pem, data=SIGNED_TEXT):
        public = self.file_of("public.pem", text_of(["openssl", "x509", "-in", str(self.tokens / pem), "-pubkey", "-noout"]))
        return self.succeeds(["openssl", "dgst", "-sha256", "-verify", public, "-signature",
                              self.decoded("raw.sig", signature), self.file_of("raw-data.txt", data)])

    def xml_signature(self, xml):
        return self.succeeds(["xmlsec1", "--verify", "--pubkey-cert-pem", str(self.tokens / "rsa.pem"),
                              "--id-attr:Id", "Payload", self.file_of("signed.xml", xml)])

    def certificate_base64(self, pem):
        return base64.b64encode(run(["openssl", "x509", "-in", str(self.tokens / pem), "-outform", "DER"]).stdout).decode()

    def certificate_text(self, pem, option):
        out = text_of(["openssl", "x509", "-in", str(self.tokens / pem), "-noout"] + option.split())
        return out.split("=", 1)[1]

    # ---- What the page saw ------------------------------------------------------

    def check_results(self, results):
        c, steps = self.checks, results.get("steps", {})
        c.equal("page ran every step without a script error", results.get("errors"), [])

        echo = steps.get("echo", {})
        c.equal("echo opens a session", echo.get("result"), "0")
        c.expect("echo gives a session id", re.fullmatch(r"[0-9A-Z]{8}_SID", echo.get("SessionID", "")), echo)
        c.equal("echo reports the server version", echo.get("ServerVersion"), "1.0.23.0510")
        c.expect("echo reports the adapter version", echo.get("LibVersion"), echo)
        c.expect("both tokens found by serial", min(steps.get("slots", {"A": -1}).values()) >= 0, steps.get("slots"))

        certs = steps.get("certificates", {})
        der = {name: self.certificate_base64(name) for name in ("rsa.pem", "ca.pem")}
        c.equal("a token is present", certs.get("detect"), "1")
        c.equal("token A lists its certificates", sorted(filter(None, certs.get("all", "").split(";"))),
                sorted(der.values()))
        fields = certs.get("fields", {})
        spki = base64.b64encode(run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=text_of(
            ["openssl", "x509", "-in", str(self.tokens / "rsa.pem"), "-pubkey", "-noout"]).encode()).stdout).decode()
        start, end = (self.certificate_text("rsa.pem", f"-{w}date -dateopt iso_8601") for w in ("start", "end"))
        want = {
            "CAPICertGetSerialNumber": self.certificate_text("rsa.pem", "-serial"),
            "CAPICertGetSubject": self.certificate_text("rsa.pem", "-subject -nameopt RFC2253"),
            "CAPICertGetIssuer": self.certificate_text("rsa.pem", "-issuer -nameopt RFC2253"),
            "CAPICertGetNotBefore": start[:10] + "T" + start[11:], "CAPICertGetNotAfter": end[:10] + "T" + end[11:],
            "CAPICertGetVersion": "3", "CAPICertGetPublicKey": spki, "QUIB_GetTailOfCitizenID": "6789",
            "QUIB_GetCertType": "3", "QUIB_GetOrganizationID": "VATVN-0101234567", "QUIB_GetCardHolderRank": "Director",
            "QUIB_GetCertTypeOID": "1.3.6.1.4.1.55555.1.1",
            "QUIB_GetEntityOID": "1.3.6.1.4.1.55555.1.1;1.3.6.1.4.1.55555.1.2;",
            "CryptCertGetSignatureAlgorithm": "1.2.840.10045.4.3.2",
        }
        for name, value in want.items():
            c.equal(f"certificate field {name} as openssl reads it", fields.get(name), value)

        pin = steps.get("pin", {})
        c.equal("a wrong PIN gives 62003", pin.get("wrong"), "62003")
        c.equal("lastError after the wrong PIN", pin.get("wrongLastError"), "62003")
        c.expect("the PIN error count says a wrong PIN was entered", pin.get("count") in ("1", "2"), pin.get("count"))
        c.equal("the right PIN gives 0", pin.get("right"), "0")
        c.equal("logged in, token A lists one certificate with a key", pin.get("withKey"),
                self.certificate_base64("rsa.pem") + ";")

        for token, pem in (("signA", "rsa.pem"), ("signB", "ec.pem")):
            signed = steps.get(token, {})
            c.expect(f"{token}: attached PKCS#7 (PIN sent encrypted) verifies with openssl cms",
                     self.cms_attached(signed.get("attached", "")), signed.get("attached"))
            c.expect(f"{token}: detached PKCS#7 verifies with openssl cms", self.cms_detached(signed.get("detached", "")),
                     signed.get("detached"))
            c.expect(f"{token}: raw signature verifies with openssl dgst", self.raw_signature(signed.get("raw", ""), pem),
                     signed.get("raw"))
            c.equal(f"{token}: the signature's digest algorithm", signed.get("digestOid"), SHA256_OID)

        xml = steps.get("xml", {})
        c.expect("signed XML template verifies with xmlsec1", self.xml_signature(xml.get("signed", "")), xml)

        envelope = steps.get("envelope", {})
        c.equal("the page opens the envelope it made", envelope.get("opened"), SIGNED_TEXT)
        c.equal("the page opens an envelope openssl made", envelope.get("foreign"), ENVELOPE_TEXT)
        printed = subprocess.run(["openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in",
                                  self.decoded("envelope.der", envelope.get("envelope", ""))],
                                 capture_output=True, text=True).stdout
        serial = int(self.certificate_text("rsa.pem", "-serial"), 16)
        c.expect("the envelope is AES-256-CBC to token A's certificate",
                 "aes-256-cbc" in printed and re.search(rf"serialNumber: (0x{serial:x}|{serial})\b", printed, re.I),
                 printed[:600])
        key = self.tokens / "rsa.key"
        if key.exists():
            opened = subprocess.run(["openssl", "cms", "-decrypt", "-binary", "-inform", "DER", "-in",
                                     str(self.work / "verify/envelope.der"), "-recip", str(self.tokens / "rsa.pem"),
                                     "-inkey", str(key)], capture_output=True)
            c.equal("openssl opens the page's envelope", opened.stdout.decode(errors="replace"), SIGNED_TEXT)

        channel = steps.get("channel", {})
        c.equal("a channel value is written", channel.get("set"), "0")
        c.equal("the channel value reads back", channel.get("get"), channel.get("value"))
        c.equal("a value for other domains is written", channel.get("setOther"), "0")
        c.equal("a value for other domains reads as empty here", channel.get("getOther"), "")

        c.equal("a missing argument with AdapterJsonKeyCheck gives 61016", steps.get("missingArgument"), "61016")

        foreign = steps.get("foreignOrigin", {})
        c.expect("the other origin is http://foreign.localhost",
                 str(foreign.get("origin", "")).startswith("http://foreign.localhost:"), foreign)
        for name in ("echo", "verifyPin", "enumCerts"):
            c.equal(f"the other origin's {name} gives 61908", foreign.get(name, {}).get("result"), "61908")

        removed = steps.get("removedToken", {})
        c.expect("token B signs before it is removed", self.raw_signature(removed.get("before", ""), "ec.pem", "x"), removed)
        c.equal("the token files were removed", removed.get("removed"), "removed")
        sign = removed.get("sign", {})
        c.equal("signing with the removed token gives no signature", sign, {"result": ""})
        c.equal("the removed token is reported as no token present", removed.get("afterLastError"), "62001")
        c.equal("the service answers after the token went", removed.get("echo"), "0")
        c.expect("token A still signs after B went", self.raw_signature(removed.get("signA", ""), "rsa.pem", "after"),
                 removed)

        c.equal("closing the session gives an empty reply", steps.get("close"), {})

        sessions = steps.get("concurrentSessions", {})
        replies = sessions.get("replies", [])
        c.equal("33 concurrent sessions all open", [r.get("result") for r in replies], ["0"] * 33)
        c.equal("33 concurrent sessions have distinct ids", len({r.get("SessionID") for r in replies}), 33)
        c.equal("the service answers after 33 sessions", sessions.get("after", {}).get("result"), "0")
        c.expect("every close is answered", all("transportError" not in r for r in sessions.get("closes", [{}])),
                 sessions.get("closes"))

    # ---- The log ----------------------------------------------------------------

    def secrets(self, results):
        """The texts that must never reach the log."""
        found = {"PIN": PIN, "wrong PIN": WRONG_PIN}
        secret = results.get("shareSecret", "")
        if secret:
            found["share secret"] = secret
            found["share secret key part"] = secret[:32]
        for key in sorted(self.tokens.glob("*.key")):
            # The private numbers, in the forms a careless log line would take;
            # the key files also carry public parts, which the log may show.
            body = "".join(line for line in key.read_text().splitlines() if not line.startswith("-----"))
            found[f"{key.name} as PEM"] = body
            dump = text_of(["openssl", "pkey", "-in", str(key), "-noout", "-text"])
            for name, value in re.findall(r"^(privateExponent|prime1|prime2|priv):\s*\n((?:\s+[0-9a-f:]+\n?)+)", dump, re.M):
                number = re.sub(r"[\s:]", "", value).lstrip("0")
                number = number.rjust(len(number) + len(number) % 2, "0")
                found[f"{key.name} {name} in lower-case hex"] = number
                found[f"{key.name} {name} in upper-case hex"] = number.upper()
                found[f"{key.name} {name} in Base64"] = base64.b64encode(bytes.fromhex(number)).decode()[:-4]
        return found

    def check_log(self, results):
        text = self.log_text()
        self.checks.expect("the run wrote a log at level 5",
                           "TLS version: " in text and "Component result" in text, f"{len(text)} characters")
        # The other origin's requests end at the adapter's unlock: the component
        # is reached only by the allowed page's two PIN checks.
        self.checks.expect("the other origin is refused at the unlock", "Unlock result: 61908" in text)
        self.checks.equal("the other origin never reaches the card",
                          text.count("Into adapter function: ComponentAPI_QUIB_VerifyPIN"), 2)
        for name, needle in self.secrets(results).items():
            self.checks.expect(f"the log holds no {name}", needle not in text)

    # ---- The whole run ----------------------------------------------------------

    def run(self):
        self.make_tokens()
        self.install_service()
        self.trust_roots()
        try:
            self.start_service()
            results = self.run_page()
            with open(self.work / "results.json", "w") as out:
                json.dump(results, out, indent=1, ensure_ascii=False)
            self.checks.expect("the service is still running after the page", self.server.poll() is None)
        finally:
            code = stop_process(self.server, wait=30) if self.server else None
            if self.server:
                self.server_output.close()
        self.checks.equal("the service stops cleanly", code, 0)
        if code != 0:
            print(self.tail(self.work / "server.out"))
        self.check_results(results)
        self.check_log(results)
        print(f"browser suite: {self.checks.passed} passed, {len(self.checks.failed)} failed")
        return not self.checks.failed


def run_suite(name, usage, arguments, tools, run_in):
    """The main function of a suite: checks the command line (`arguments`
    after the program's name) and the tools, runs run_in(work) in a new
    temporary folder and removes it, unless the suite failed and
    ULVQUIB_KEEP_E2E is set. The exit status."""
    if len(sys.argv) != arguments + 1:
        print(usage, file=sys.stderr)
        return 2
    for tool in tools:
        if not shutil.which(tool):
            print(f"{name} suite: {tool} is missing (run scripts/setup)", file=sys.stderr)
            return 1
    work = tempfile.mkdtemp(prefix=f"ulvquib-{name}-")
    ok = False
    try:
        ok = run_in(work)
    finally:
        if ok or not os.environ.get("ULVQUIB_KEEP_E2E"):
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"{name} suite: kept {work}")
    return 0 if ok else 1


def main():
    return run_suite("browser", __doc__, 2, ("chromium", "certutil", "p11tool", "softhsm2-util", "openssl", "xmlsec1"),
                     lambda work: Suite(sys.argv[1], sys.argv[2], work).run())


if __name__ == "__main__":
    sys.exit(main())
