#!/usr/bin/env python3
"""The page code of the documents, as they stand, works first time in
Chromium and Firefox ESR against the installed service on SoftHSM2 tokens:
the README's helper and its opening example, and the worked example of
docs/page-functions.md, with the browsers trusting the roots through the
worker's import. Another program holds 127.0.0.1 on the first port and never
answers, so the helper has to pass it over and find the service on its next
address. A text of several MB goes to the service and back through the
helper's Base64 and must match the service's own Base64 of it; every
signature the worked example makes verifies with openssl.

    docs_suite.py SOURCE_DIR BUILD_DIR

Everything lives in one temporary folder, removed at the end unless the
suite fails and ULVQUIB_KEEP_E2E is set.
"""
import base64
import re
import socket
import subprocess
import sys
import threading
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from browser_suite import run_suite, stop_process, verifies_attached  # noqa: E402
import trust_suite  # noqa: E402

DEFAULT_PORTS = "[56441, 56541, 56641]"
LARGE_BYTES = 6 * 1024 * 1024

# Runs each snippet of the documents in turn, records every POST the helper
# makes (long values by their length) and reports to the suite.
HARNESS = """
const recorded = [];
let snippetName = "";

function brief(fields) {
  const out = {};
  for (const key in fields)
    out[key] = typeof fields[key] === "string" && fields[key].length > 65536 ? fields[key].length : fields[key];
  return out;
}

const sendPost = post;
post = async function (url, request, signal) {
  const entry = { snippet: snippetName, url, request: brief(request) };
  recorded.push(entry);
  try {
    const reply = await sendPost(url, request, signal);
    entry.reply = brief(reply);
    return reply;
  } catch (error) {
    entry.error = String(error);
    throw error;
  }
};

// A text of `bytes` UTF-8 bytes, with characters of one to four bytes, to
// the service's Base64 and back.
async function largeRoundTrip(bytes) {
  const piece = "Chữ ký số ✓ 𝄞 – 0123456789 ";
  const big = piece.repeat(Math.ceil(bytes / new TextEncoder().encode(piece).length));
  const opened = await openSession({ FunctionName: "TessivaneEcho", LibDir: "ULV",
                                     ComName: "ULVZKQUIBCryptQVXAdapter", minServerVersion: "1.0.0.0" });
  const session = { SessionId: opened.SessionID };
  const encoded = (await call({ ...session, FunctionName: "QUIB_Base64Encode", srcData: big, codePage: "65001" })).result;
  const decoded = (await call({ ...session, FunctionName: "QUIB_Base64Decode", base64String: encoded,
                                outCodePage: "65001" })).result;
  await call({ ...session, FunctionName: "TessivaneRelease" });
  return { bytes: new TextEncoder().encode(big).length, encodedLength: encoded.length,
           encodedMatches: encoded === toBase64(big), decodedMatches: decoded === big };
}

(async () => {
  const results = { errors: [] };
  for (const [name, run] of SNIPPETS) {
    snippetName = name;
    try {
      await run();
    } catch (error) {
      results.errors.push(`${name}: ${error}`);
    }
  }
  snippetName = "large";
  try {
    results.large = await largeRoundTrip(LARGE_BYTES);
  } catch (error) {
    results.errors.push(`large: ${error}`);
  }
  results.calls = recorded;
  const browser = new URLSearchParams(location.search).get("browser");
  await fetch("results?" + new URLSearchParams({ browser }), { method: "POST", body: JSON.stringify(results) });
})();
"""


def js_blocks(markdown, heading):
    """The ```js blocks of the section under `heading`, in order."""
    parts = markdown.split("\n" + heading + "\n", 1)
    if len(parts) != 2:
        raise RuntimeError(f"no section {heading!r}")
    section = re.split(r"\n## ", parts[1], maxsplit=1)[0]
    return re.findall(r"^```js\n(.*?)^```$", section, re.M | re.S)


def page_script(source, ports):
    """The documents' helper at the top level, their examples as snippets
    the harness runs, the helper's ports moved to the suite's."""
    readme = js_blocks((source / "README.md").read_text(), "## Calling the service from a page")
    example = js_blocks((source / "docs/page-functions.md").read_text(), "## A worked example")
    if len(readme) != 2 or len(example) != 1:
        raise RuntimeError(f"want the helper and its example in the README and one worked example, "
                           f"found {len(readme)} and {len(example)} js blocks")
    helper = readme[0]
    if helper.count(DEFAULT_PORTS) != 1:
        raise RuntimeError(f"the helper does not list the ports as {DEFAULT_PORTS}")
    helper = helper.replace(DEFAULT_PORTS, "[" + ", ".join(map(str, ports)) + "]")
    snippets = [("README", readme[1]), ("worked example", example[0])]
    runs = ",\n".join(f"[{name!r}, async () => {{\n{code}}}]" for name, code in snippets)
    return f"{helper}\nconst SNIPPETS = [\n{runs}];\nconst LARGE_BYTES = {LARGE_BYTES};\n{HARNESS}"


class DocsHandler(trust_suite.PageHandler):
    def do_GET(self):
        name = urllib.parse.urlsplit(self.path).path.lstrip("/")
        if name not in self.server.files:
            return self.send_error(404)
        self.answer(*self.server.files[name])


class DocsPage(trust_suite.Page):
    """Serves the page built from the documents; keeps each browser's reply."""

    def __init__(self, script):
        super().__init__(service="")
        self.RequestHandlerClass = DocsHandler
        self.files = {
            "docs.html": (b'<!doctype html><meta charset="utf-8"><title>docs</title><script src="docs.js"></script>',
                          "text/html; charset=utf-8"),
            "docs.js": (script.encode(), "text/javascript; charset=utf-8"),
        }


class Squatter:
    """Another program on 127.0.0.1 at `port`: it takes connections and
    never says a word."""

    def __init__(self, port):
        self.socket = socket.socket(socket.AF_INET)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind(("127.0.0.1", port))
        self.socket.listen(64)
        self.held = []
        threading.Thread(target=self.hold, daemon=True).start()

    def hold(self):
        try:
            while True:
                self.held.append(self.socket.accept()[0])
        except OSError:
            pass

    def close(self):
        for sock in [self.socket, *self.held]:
            sock.close()


class Suite(trust_suite.Suite):
    def listening_line(self):
        return f"ULVQUIBTessivane at 127.0.0.1:{self.ports[1]} launch state: Success"

    def url(self, port_index):
        return f"https://127.0.0.1:{self.ports[port_index]}/"

    def certificate(self, pem):
        der = subprocess.run(["openssl", "x509", "-in", str(self.tokens / pem), "-outform", "DER"], check=True,
                             capture_output=True).stdout
        return base64.b64encode(der).decode()

    def subject(self, pem):
        out = subprocess.run(["openssl", "x509", "-in", str(self.tokens / pem), "-noout", "-subject", "-nameopt",
                              "RFC2253"], check=True, capture_output=True, text=True).stdout.strip()
        return out.split("=", 1)[1]

    def attached(self, signature, text, name):
        return verifies_attached(signature, text, self.tokens / "ca.pem", self.work / "verify" / name)

    def check_fallback(self, browser, calls):
        c = self.checks
        first = calls[0] if calls else {}
        c.expect(f"{browser}: the helper tries 127.0.0.1 on the first port and passes over the program there",
                 first.get("url") == self.url(0) and "error" in first, first)
        answered = {call["url"] for call in calls if "reply" in call}
        c.equal(f"{browser}: every request after that goes to 127.0.0.1 on the second port", answered, {self.url(1)})

    def check_readme(self, browser, calls):
        calls = [call for call in calls if call["snippet"] == "README" and "reply" in call]
        replies = [call["reply"] for call in calls]
        c = self.checks
        c.expect(f"{browser}: the README's example opens a session",
                 replies and replies[0].get("result") == "0" and replies[0].get("SessionID"), replies)

        def replies_to(name):
            return [call["reply"] for call in calls if call["request"].get("FunctionName") == name]

        enumerated = replies_to("QUIB_EnumCerts")
        listed = set(filter(None, enumerated[0].get("result", "").split(";"))) if enumerated else set()
        tokens = ({self.certificate("rsa.pem"), self.certificate("ca.pem")}, {self.certificate("ec.pem")})
        c.expect(f"{browser}: the README's example lists the certificates of a token", listed in tokens, listed)
        c.equal(f"{browser}: the README's example ends by releasing its session",
                [call["request"].get("FunctionName") for call in calls[-1:]], ["TessivaneRelease"])
        c.equal(f"{browser}: its release answers {{}}", replies_to("TessivaneRelease"), [{}])

    def check_worked_example(self, browser, calls):
        c = self.checks
        calls = [call for call in calls if call["snippet"] == "worked example" and "reply" in call]
        by_name = {}
        for call in calls:
            by_name.setdefault(call["request"].get("FunctionName"), []).append(call)

        def results(name):
            return [call["reply"].get("result") for call in by_name.get(name, [])]

        for name in ("TessivaneEcho", "QUIB_SetReaderSlot", "QUIB_VerifyPIN", "QUIB_SignDataInit",
                     "QUIB_SignDataFinal"):
            c.equal(f"{browser}: the worked example's {name} answers 0", results(name)[:1], ["0"])
        listed = results("QUIB_EnumCerts")[:1]
        pems = {self.certificate(pem) + ";": pem for pem in ("rsa.pem", "ec.pem")}
        c.expect(f"{browser}: after the PIN the worked example lists the second token's certificate with a key",
                 listed and listed[0] in pems, listed)
        pem = pems.get(listed[0] if listed else "")
        if pem:
            c.equal(f"{browser}: the worked example reads the subject", results("CAPICertGetSubject"), [self.subject(pem)])
        for name in ("QUIB_SignData", "QUIB_SignDataUpdate"):
            signed = by_name.get(name, [])
            c.expect(f"{browser}: the worked example's {name} signatures verify with openssl cms",
                     signed and all(self.attached(call["reply"].get("result", ""), call["request"]["sData"],
                                                  f"{browser}-{name}-{n}.p7s") for n, call in enumerate(signed)),
                     signed)
        c.equal(f"{browser}: releasing the session answers {{}}",
                [call["reply"] for call in by_name.get("TessivaneRelease", [])], [{}])
        c.equal(f"{browser}: the released session's id answers 61009", results("TessivaneEcho")[1:], ["61009"])

    def check_large(self, browser, large):
        c = self.checks
        c.expect(f"{browser}: a request of {LARGE_BYTES} bytes and more goes through",
                 (large or {}).get("bytes", 0) >= LARGE_BYTES, large)
        c.expect(f"{browser}: the helper's Base64 of it is the service's",
                 large and large.get("encodedMatches"), large)
        c.expect(f"{browser}: the service's reply of it decodes to the text that was sent",
                 large and large.get("decodedMatches"), large)

    def check(self, browser, results):
        results = results or {}
        calls = results.get("calls", [])
        self.checks.equal(f"{browser}: the documents' code runs without an error", results.get("errors"), [])
        self.check_fallback(browser, calls)
        self.check_readme(browser, calls)
        self.check_worked_example(browser, calls)
        self.check_large(browser, results.get("large"))

    def run(self):
        self.set_up()
        self.checks.equal("the root import exits 0", self.import_roots(), 0)
        squatter = Squatter(self.ports[0])
        page = None
        try:
            self.start_service()
            page = DocsPage(page_script(self.source, self.ports))
            threading.Thread(target=page.serve_forever, daemon=True).start()
            url = f"http://127.0.0.1:{page.server_address[1]}/docs.html?browser="
            self.check("chromium", self.visit(page, "chromium", [
                "chromium", *trust_suite.CHROMIUM_FLAGS, f"--user-data-dir={self.work / 'chromium-profile'}",
                url + "chromium"], self.home))
            self.check("firefox", self.firefox(page, "firefox", self.profiles["~/.mozilla/firefox"], url, self.home))
        finally:
            if page:
                page.shutdown()
            squatter.close()
            if self.server:
                stop_process(self.server, wait=30)
                self.server_output.close()
        print(f"docs suite: {self.checks.passed} passed, {len(self.checks.failed)} failed")
        return not self.checks.failed


def main():
    return run_suite("docs", __doc__, 2, ("chromium", "firefox-esr", "certutil", "openssl", "certtool", "p11tool",
                                          "softhsm2-util"),
                     lambda work: Suite(sys.argv[1], sys.argv[2], work).run())


if __name__ == "__main__":
    sys.exit(main())
