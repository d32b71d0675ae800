#!/usr/bin/env python3
"""The installed service, called over HTTPS as a page's form POSTs are, with
no PKCS#11 setting at all: the SoftHSM2 tokens are found only because
softhsm2 registers its module with p11-kit. Checks, from outside the
process, what a page can and cannot make the service do:

- sign with a registered module's token (verified with openssl);
- load a PKCS#11 module of its choosing (refused: 62009, the module's
  constructor never runs; SoftHSM's module by its system path is accepted);
- read or write the service's keys, the user's hidden files, or files
  through links to them (refused: 62007, nothing written); plain files of
  the user still work;
- read the kernel's files: the service's own environment and memory map,
  another process's environment with its secret, sysfs, and, the suite
  running as root, /etc/shadow or any file outside the home folder
  (refused: 62007);
- hold the value store with a domain list of 2,000 stars (the request
  returns; no time is asserted), or store one of 24 MiB (refused: 61005).

    service_suite.py SOURCE_DIR BUILD_DIR LOAD_MARKER_MODULE

Everything lives in one temporary folder, removed at the end unless the
suite fails and ULVQUIB_KEEP_E2E is set.
"""
import base64
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from browser_suite import Checks, free_ports, run, run_suite, stop_process  # noqa: E402

PIN = "123456"
ORIGIN = "http://127.0.0.1:8080"
SOFTHSM_SYSTEM_PATH = "/usr/lib/softhsm/libsofthsm2.so"
ADAPTER = {"LibDir": "ULV", "ComName": "ULVZKQUIBCryptQVXAdapter", "minServerVersion": "1.0.0.0",
           "AdapterJsonKeyCheck": "true"}
SECRET_TEXT = "Văn bản bí mật – service suite"


class Service:
    """The installed server in the suite's folders, without any PKCS#11 setting."""

    def __init__(self, source, build, work):
        self.source, self.build, self.work = Path(source), Path(build), Path(work)
        self.tokens = self.work / "tokens"
        self.appdata = self.work / "appdata"
        self.product = self.appdata / "ULVQUIBTessivane"
        self.home = self.work / "home"
        self.logs = self.work / "log"
        self.process = None
        self.session = ""

    def install(self):
        run([str(self.source / "tests/tokens/make-test-tokens"), str(self.tokens)])
        self.serials = dict(line.split() for line in (self.tokens / "serials").read_text().splitlines())
        run([str(self.source / "scripts/install"), str(self.work / "install")],
            env=dict(os.environ, ULVQUIB_BUILD_DIR=str(self.build), ULVQUIB_APPDATA_DIR=str(self.appdata)))
        run([str(self.source / "scripts/make-credentials"), str(self.product)])
        self.context = ssl.create_default_context()
        for root in ("root-ec.crt", "root-rsa.crt"):
            self.context.load_verify_locations(str(self.product / "tls" / root))

    def start(self, prefix=(), settings=None):
        """`prefix` runs before the server's path (a wrapper command);
        `settings` are environment variables of the server's own."""
        system = self.work / "system"
        for folder in (system, self.logs, self.home, self.work / "temp", self.work / "dump", self.work / "lock"):
            folder.mkdir(parents=True, exist_ok=True)
        (self.work / "runtime").mkdir(mode=0o700)
        (system / "ULVQUIBTessivane.ini").write_text(
            f"[ULVQUIBTessivane]\nLog File={self.logs}/ZKLog.log\nLog Level=5\n")
        self.port = free_ports(3)
        env = dict(os.environ, SOFTHSM2_CONF=str(self.tokens / "softhsm2.conf"), HOME=str(self.home),
                   ULVQUIB_APPDATA_DIR=str(self.appdata), ULVQUIB_TEMP_DIR=str(self.work / "temp"),
                   ULVQUIB_RUNTIME_DIR=str(self.work / "runtime"), ULVQUIB_LOCK_DIR=str(self.work / "lock"),
                   ULVQUIB_DUMP_DIR=str(self.work / "dump"), ULVQUIB_SYSTEM_DIR=str(system),
                   ULVQUIB_PORTS="port=" + " ".join(map(str, self.port)))
        for name in ("ULVQUIB_PKCS11_MODULE", "ULVQUIB_COM_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME"):
            env.pop(name, None)
        env.update(settings or {})
        self.output = open(self.work / "server.out", "wb")
        self.process = subprocess.Popen([*prefix, str(self.work / "install/ULVQUIBTessivane")], env=env, cwd=self.work,
                                        stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        started = f"ULVQUIBTessivane at 127.0.0.1:{self.port[0]} launch state: Success"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.process.poll() is None:
            if started in self.log_text():
                return
            time.sleep(0.2)
        raise RuntimeError("the service did not start listening:\n" + (self.work / "server.out").read_text())

    def stop(self):
        code = stop_process(self.process, wait=30) if self.process else None
        if self.process:
            self.output.close()
        return code

    def log_text(self):
        return "".join(p.read_text(errors="replace") for p in sorted(self.logs.rglob("*")) if p.is_file())

    def call(self, function, session=None, origin=ORIGIN, **arguments):
        """One form POST, as a page of `origin` sends it in `session` (the
        service's own by default); the reply with its values decoded."""
        request = dict(ADAPTER, FunctionName=function, SessionId=self.session if session is None else session,
                       **arguments)
        body = urllib.parse.urlencode({"Parameter": base64.b64encode(json.dumps(request).encode()).decode()})
        connection = http.client.HTTPSConnection("127.0.0.1", self.port[0], context=self.context, timeout=300)
        try:
            connection.request("POST", "/", body, {"Origin": origin,
                                                   "Content-Type": "application/x-www-form-urlencoded"})
            reply = json.loads(connection.getresponse().read())
        finally:
            connection.close()
        return {key: base64.b64decode(value).decode("utf-8", "replace") for key, value in reply.items()}

    def result(self, function, **arguments):
        return self.call(function, **arguments).get("result")

    def last_error(self):
        return self.result("get_lastError")

    def select_token_a(self, session=None, origin=ORIGIN):
        """Sets the reader slot of `session` (the service's own by default)
        to token A's; false when no slot holds it."""
        return self.select_token("A", session, origin)

    def select_token(self, name, session=None, origin=ORIGIN):
        """As select_token_a, for the token of that name in the serials."""
        for slot in range(8):
            if self.result("QUIB_SetReaderSlot", session=session, origin=origin, iFlags="0", slot=str(slot)) != "0":
                return False
            if self.result("QUIB_GetSerialNumber", session=session, origin=origin) == self.serials[name]:
                return True
        return False

    def envelope_for_token_a(self, text):
        """Base64 of an AES-256 envelope of `text` to token A's certificate, as openssl makes it."""
        plain = self.work / "plain.txt"
        plain.write_text(text, encoding="utf-8")
        der = run(["openssl", "cms", "-encrypt", "-aes256", "-binary", "-outform", "DER", "-in", str(plain),
                   str(self.tokens / "rsa.pem")]).stdout
        return base64.b64encode(der).decode()


class Suite:
    def __init__(self, service, marker_module):
        self.s = service
        self.checks = Checks()
        self.marker_module = Path(marker_module)
        # The user's documents lie in the home folder: for root the only
        # place the file members accept.
        self.files = service.home / "files"

    def verify_signature(self, signature, data):
        verify = self.s.work / "verify"
        verify.mkdir(exist_ok=True)
        (verify / "public.pem").write_text(run(["openssl", "x509", "-in", str(self.s.tokens / "rsa.pem"),
                                                "-pubkey", "-noout"], text=True).stdout)
        (verify / "data.txt").write_text(data)
        try:
            (verify / "sig").write_bytes(base64.b64decode(signature, validate=True))
        except ValueError:
            return False
        return subprocess.run(["openssl", "dgst", "-sha256", "-verify", str(verify / "public.pem"), "-signature",
                               str(verify / "sig"), str(verify / "data.txt")], capture_output=True).returncode == 0

    def registered_module_signs(self):
        c = self.checks
        echo = self.s.call("TessivaneEcho")
        self.s.session = echo.get("SessionID", "")
        c.expect("a session opens", echo.get("result") == "0" and self.s.session, echo)
        c.equal("a registered module's token is present without any setting",
                self.s.result("QUIB_DetectCard", iFlags="0"), "1")
        c.expect("token A is found by its serial", self.s.select_token_a())
        signature = self.s.result("QUIB_PureSign", sOptPIN=PIN, sData="signed through p11-kit", signcodepage="",
                                  iFlags="0", iHashFlag="0")
        c.expect("its signature verifies with openssl", self.verify_signature(signature, "signed through p11-kit"),
                 signature)

    def page_named_modules(self):
        c = self.checks
        folder = self.s.work / "modules"
        folder.mkdir()
        copy = folder / "libhostile-pkcs11.so"
        shutil.copy(self.marker_module, copy)
        marker = Path(str(copy) + ".loaded")
        # The copy is a working module whose constructor leaves the mark.
        subprocess.run(["p11tool", "--provider", str(copy), "--list-tokens"], capture_output=True,
                       env=dict(os.environ, SOFTHSM2_CONF=str(self.s.tokens / "softhsm2.conf")))
        c.expect("the marking module leaves its mark when loaded", marker.exists())
        marker.unlink(missing_ok=True)
        link = folder / "libsofthsm2.so"
        link.symlink_to(copy)
        for name, path in (("a module in a temporary folder", copy), ("a link to it", link)):
            c.equal(f"SetPKCS11Driver refuses {name}", self.s.result("QUIB_SetPKCS11Driver", bPath=str(path)),
                    "62009")
            c.equal(f"Init refuses {name}", self.s.result("Init", bInitCode="", bInitPath=str(path)), "62009")
        c.expect("the refused module never ran inside the service", not marker.exists())
        c.equal("SoftHSM's module by its system path is accepted",
                self.s.result("QUIB_SetPKCS11Driver", bPath=SOFTHSM_SYSTEM_PATH), "0")
        c.expect("and its token A signs", self.s.select_token_a() and self.verify_signature(
            self.s.result("QUIB_PureSign", sOptPIN=PIN, sData="named", signcodepage="", iFlags="0", iHashFlag="0"),
            "named"))

    def read_file(self, path):
        text = self.s.result("QUIB_ReadFile", strFilepath=str(path), flags="0")
        return text or "", self.s.last_error()

    def decrypt_to(self, envelope, path):
        return self.s.result("QUIB_Decrypt2File", strCipher=envelope, strOutFilePath=str(path), iFlags="0",
                             iKeyUsage="0")

    def file_members(self):
        c = self.checks
        self.files.mkdir()
        plain = self.files / "plain.txt"
        plain.write_text("a file of the user's")
        key = self.s.product / "tls/server-ec.key"
        (self.files / "key-link").symlink_to(key)
        (self.files / "ssh-link").symlink_to(self.s.home / ".ssh/x")
        for hidden in (".ssh", ".config/app"):
            (self.s.home / hidden).mkdir(parents=True)
        (self.s.home / ".ssh/x").write_text("private")
        (self.s.home / ".config/app/settings.txt").write_text("private")
        (self.files / ".hidden.txt").write_text("private")

        text, error = self.read_file(plain)
        c.equal("a plain file of the user reads", (base64.b64decode(text).decode(), error),
                ("a file of the user's", "0"))
        refused = {
            "the server's TLS key": key,
            "the TLS key through \"..\"": str(self.files) + "/../appdata/ULVQUIBTessivane/tls/server-ec.key",
            "a link in an allowed folder to the key": self.files / "key-link",
            "~/.ssh/x": self.s.home / ".ssh/x",
            "a link to ~/.ssh/x": self.files / "ssh-link",
            "a file in a hidden folder's subfolder": self.s.home / ".config/app/settings.txt",
            "a path through a hidden folder": str(self.s.home / ".ssh") + "/../files/plain.txt",
            "a hidden file": self.files / ".hidden.txt",
            "a folder": self.files,
        }
        for name, path in refused.items():
            c.equal(f"ReadFile refuses {name}", self.read_file(path), ("", "62007"))
        self.kernel_and_system_files()

        envelope = self.s.envelope_for_token_a(SECRET_TEXT)
        c.expect("token A is chosen for the envelope", self.s.select_token_a())
        c.equal("the PIN is right", self.s.result("QUIB_VerifyPIN", bPIN=PIN, iFlags="0"), "0")
        outputs = {
            "the product data folder": self.s.product / "out.txt",
            "the TLS folder, over the key": key,
            "a hidden folder": self.s.home / ".config/out.txt",
            "a hidden file name": self.files / ".out.txt",
            "a link to the key": self.files / "key-link",
        }
        before = {folder: sorted(os.listdir(folder)) for folder in
                  (self.s.product, self.s.product / "tls", self.s.home / ".config", self.files)}
        key_bytes = key.read_bytes()
        for name, path in outputs.items():
            c.equal(f"Decrypt2File refuses {name}", self.decrypt_to(envelope, path), "62007")
        after = {folder: sorted(os.listdir(folder)) for folder in before}
        c.equal("the refused outputs wrote nothing", after, before)
        c.equal("the key is as it was", key.read_bytes(), key_bytes)

        out = self.files / "out.txt"
        c.equal("Decrypt2File writes a plain file of the user", self.decrypt_to(envelope, out), "0")
        c.equal("with the plaintext", out.read_text(encoding="utf-8") if out.exists() else None, SECRET_TEXT)
        c.equal("readable by the user only", oct(out.stat().st_mode & 0o777) if out.exists() else None, "0o600")

    def kernel_and_system_files(self):
        c = self.checks
        (self.files / "environ-link").symlink_to("/proc/self/environ")
        outside = self.s.work / "outside.txt"
        outside.write_text("a file outside the home folder")
        # Another process of the user, holding a secret in its environment.
        other = subprocess.Popen(["sleep", "300"], env=dict(os.environ, SUITE_SECRET="s3cr3t-token"))
        try:
            refused = {
                "the service's own environment": "/proc/self/environ",
                "the service's memory map": "/proc/self/maps",
                "another process's environment": f"/proc/{other.pid}/environ",
                "a link to /proc/self/environ": self.files / "environ-link",
                "a sysfs file": next(p for p in ("/sys/kernel/address_bits", "/sys/kernel/uevent_seqnum",
                                                 "/sys/power/state") if os.path.exists(p)),
            }
            if os.geteuid() == 0:
                refused["/etc/shadow, as root"] = "/etc/shadow"
                refused["a file of root outside its home folder"] = outside
            for name, path in refused.items():
                c.equal(f"ReadFile refuses {name}", self.read_file(path), ("", "62007"))
        finally:
            other.kill()
            other.wait()
        text, error = self.read_file(self.files / "plain.txt")
        c.equal("while a file in the home folder is read", (base64.b64decode(text).decode(), error),
                ("a file of the user's", "0"))

    def star_domain_list(self):
        c = self.checks
        stars = "*" * 2000 + "Z"
        c.equal("a value under a list of 2,000 stars is stored",
                self.s.result("setTessivaneValue", channel="stars", domain_list=stars, timeout="5", value="v"), "0")
        reply = self.s.call("getTessivaneValue", channel="stars")
        c.equal("and reads back as not for this origin", reply.get("result"), "")
        c.equal("the value store still answers", (
            self.s.result("setTessivaneValue", channel="here", domain_list="127.0.0.1", timeout="5", value="ok"),
            self.s.result("getTessivaneValue", channel="here")), ("0", "ok"))
        c.equal("a domain list of 24 MiB is refused", self.s.result(
            "setTessivaneValue", channel="long", domain_list="*a" * (12 << 20), timeout="5", value="v"), "61005")
        c.equal("and nothing is stored", self.s.result("getTessivaneValue", channel="long"), "")
        names = "".join(f"n{i}.test;" for i in range(1023))
        c.equal("a list of 1,024 patterns is stored and its last one read", (
            self.s.result("setTessivaneValue", channel="many", domain_list=names + "127.0.0.1", timeout="5",
                          value="many"),
            self.s.result("getTessivaneValue", channel="many")), ("0", "many"))

    def run(self):
        self.s.install()
        try:
            self.s.start()
            self.registered_module_signs()
            self.page_named_modules()
            self.file_members()
            self.star_domain_list()
        finally:
            code = self.s.stop()
        self.checks.equal("the service stops cleanly", code, 0)
        log = self.s.log_text()
        self.checks.expect("the log names the refused module",
                           "PKCS#11 module refused, not registered with p11-kit: " in log)
        self.checks.expect("the log says why the long list was refused",
                           "TessivaneValue domain_list refused: list longer than 65536 bytes" in log)
        print(f"service suite: {self.checks.passed} passed, {len(self.checks.failed)} failed")
        return not self.checks.failed


def main():
    return run_suite("service", __doc__, 3, ("p11tool", "softhsm2-util", "openssl"),
                     lambda work: Suite(Service(sys.argv[1], sys.argv[2], work), sys.argv[3]).run())


if __name__ == "__main__":
    sys.exit(main())
