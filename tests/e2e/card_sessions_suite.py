#!/usr/bin/env python3
"""Pages side by side on one card: the installed service over HTTPS, each
page in a session of its own, on SoftHSM2 tokens reached through the tests'
PIN-counting module (the user's own ULVQUIB_PKCS11_MODULE setting), so that
the card's count of wrong PINs shows. Checks from outside the process that:

- a PIN verified by one page unlocks nothing for another: a wrong PIN is
  62003 and goes to the card, which counts it and ends its login; a page
  that has not verified the PIN itself gets 62013 for signing and
  decrypting;
- another page's Final, release or eviction leaves a page's batch signing;
- a module switch while another page's batch is open is 62009 and the batch
  keeps signing; after its Final the switch works; the loaded module named
  by its other path is 0 and loads nothing (the batch keeps signing);
- system libraries that are no registered module are 62009 (and never run);
- a PIN that pages sent, right or wrong, is in none of the service's
  writable memory once the page's batch ended (read through /proc);
- a page that names a session id of a form the service never generates
  opens no session under it, and another page's requests never land there;
- with the product data folder's file system full (a small tmpfs in the
  service's private mount namespace) no session opens, for any origin, and
  the installed adapter is never loaded in its stead.

    card_sessions_suite.py SOURCE_DIR BUILD_DIR PIN_COUNTING_MODULE

Everything lives in one temporary folder, removed at the end unless the
suite fails and ULVQUIB_KEEP_E2E is set.
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from browser_suite import Checks, run, run_suite, verifies_attached  # noqa: E402
from service_suite import ORIGIN, PIN, SOFTHSM_SYSTEM_PATH, Service  # noqa: E402

SOFTHSM_OTHER_PATH = "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"
PRIVATE_HOLDER = "Private Holder"
XML_TEMPLATE = (
    '<doc Id="data"><item>signed text</item>'
    '<Signature xmlns="http://www.w3.org/2000/09/xmldsig#" Id="sig"><SignedInfo>'
    '<CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>'
    '<SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>'
    '<Reference URI="#data"><DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>'
    '<DigestValue></DigestValue></Reference></SignedInfo><SignatureValue></SignatureValue></Signature></doc>')
NON_MODULES = ("/usr/lib/x86_64-linux-gnu/libmemusage.so", "/usr/lib/x86_64-linux-gnu/libasan.so.8")
SLOTS = 32
DATA = "one item of a batch"
# A wrong PIN that nothing else in the service holds, and the right PIN as it
# stands in the request text that carried it.
PIN_MARK = "Qz7PinMark41x"
PIN_FRAGMENTS = tuple(f'"{key}": "{PIN}"' for key in ("bPIN", "sOptPIN"))
# Anonymous mappings larger than this are the sanitizer's shadow, which holds
# no copy of any data.
LARGEST_SCANNED_MAPPING = 1 << 32


def add_private_token(tokens):
    """Token C: a key and its holder's certificate marked private (CKA_PRIVATE
    true), beside its issuer's certificate, which is public. Returns its serial."""
    env = dict(os.environ, SOFTHSM2_CONF=str(tokens / "softhsm2.conf"), GNUTLS_PIN=PIN)
    for name in ("private-ca", "private"):
        run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", str(tokens / f"{name}.key")])
    run(["openssl", "req", "-x509", "-new", "-key", str(tokens / "private-ca.key"), "-days", "3650",
         "-subj", "/O=QUIB Private CA/CN=QUIB Private Root", "-out", str(tokens / "private-ca.pem"),
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"])
    run(["openssl", "req", "-new", "-key", str(tokens / "private.key"), "-out", str(tokens / "private.csr"),
         "-subj", f"/O=QUIB Private Org/title=Chief/serialNumber=CCCD:009900112233/CN={PRIVATE_HOLDER}"])
    (tokens / "private.ext").write_text("keyUsage=critical,digitalSignature\n")
    run(["openssl", "x509", "-req", "-in", str(tokens / "private.csr"), "-CA", str(tokens / "private-ca.pem"),
         "-CAkey", str(tokens / "private-ca.key"), "-set_serial", "0x0C0C", "-days", "3650",
         "-extfile", str(tokens / "private.ext"), "-out", str(tokens / "private.pem")])
    run(["softhsm2-util", "--init-token", "--free", "--label", "QUIB Token C", "--pin", PIN, "--so-pin", "12345678"],
        env=env)
    url = "pkcs11:token=QUIB%20Token%20C"
    write = ["p11tool", "--provider", SOFTHSM_SYSTEM_PATH, "--login", "--write"]
    run([*write, "--label", "private", "--id", "03", "--load-privkey", str(tokens / "private.key"), "--mark-private",
         url], env=env)
    run([*write, "--label", "private", "--id", "03", "--load-certificate", str(tokens / "private.pem"),
         "--mark-private", url], env=env)
    run([*write, "--label", "private-ca", "--id", "fe", "--load-certificate", str(tokens / "private-ca.pem"), url],
        env=env)
    slots = run(["softhsm2-util", "--show-slots"], env=env).stdout.decode()
    block = slots[:slots.index("QUIB Token C")]
    return block[block.rindex("Serial number:"):].split("\n")[0].split(":", 1)[1].strip()


def can_mount_privately():
    return os.geteuid() == 0 and subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                                                capture_output=True).returncode == 0


def writable_mappings(pid):
    """(start, end) of the process's writable mappings that hold pages now."""
    mappings, current = [], None
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        fields = line.split()
        if "-" in fields[0] and len(fields) >= 5:
            start, end = (int(x, 16) for x in fields[0].split("-"))
            current = (start, end) if fields[1].startswith("rw") and end - start <= LARGEST_SCANNED_MAPPING else None
        elif current and fields[0] == "Rss:" and fields[1] != "0":
            mappings.append(current)
    return mappings


def memory_holds(pid, needles):
    """The needles (bytes) found anywhere in the process's writable memory."""
    found, overlap, chunk = set(), max(map(len, needles)), 1 << 24
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as memory:
        for start, end in writable_mappings(pid):
            tail = b""
            for at in range(start, end, chunk):
                try:
                    memory.seek(at)
                    block = tail + memory.read(min(chunk, end - at))
                except OSError:
                    tail = b""
                    continue
                found.update(n for n in needles if n in block)
                tail = block[-overlap:]
    return found


class Page:
    """One page's session in the service."""

    def __init__(self, service, origin=ORIGIN):
        self.s, self.origin, self.session = service, origin, ""

    def open(self):
        reply = self.s.call("TessivaneEcho", session="", origin=self.origin)
        self.session = reply.get("SessionID", "") if reply.get("result") == "0" else ""
        return reply.get("result")

    def result(self, function, **arguments):
        return self.s.call(function, session=self.session, origin=self.origin, **arguments).get("result")

    def last_error(self):
        return self.result("get_lastError")

    def choose_token_a(self):
        return self.s.select_token_a(self.session, self.origin)

    def sign(self, pin=""):
        return self.result("QUIB_SignData", sOptPIN=pin, sData=DATA, signcodepage="", iFlags="1", iHashFlag="0")

    def update(self):
        return self.result("QUIB_SignDataUpdate", sData=DATA, signcodepage="", iFlags="1", iHashFlag="0")

    def begin(self):
        return self.result("QUIB_SignDataInit", sOptPIN=PIN, lFlags="0")


class Suite:
    def __init__(self, service, pin_module):
        self.s = service
        self.checks = Checks()
        self.pin_module = pin_module
        self.mounted = can_mount_privately() and bool(shutil.which("nsenter"))
        self.scratch = self.s.product / "Tempfile"

    def start(self):
        prefix = ("unshare", "-m", "--propagation", "private") if self.mounted else ()
        self.s.start(prefix, {"ULVQUIB_PKCS11_MODULE": self.pin_module})

    def page(self, origin=ORIGIN):
        page = Page(self.s, origin)
        if page.open() != "0" or not page.choose_token_a():
            raise RuntimeError("a page's session did not open on token A")
        return page

    def verifies(self, signature):
        """openssl's check of an attached SignedData against the tokens' root."""
        return verifies_attached(signature, DATA, self.s.tokens / "ca.pem", self.s.work / "verify/sig.der")

    def non_modules(self):
        c = self.checks
        b = self.page()
        for library in NON_MODULES:
            if Path(library).exists():
                c.equal(f"a page naming {library} gets 62009", b.result("QUIB_SetPKCS11Driver", bPath=library),
                        "62009")
                c.equal(f"and so does Init with it", b.result("Init", bInitCode="", bInitPath=library), "62009")
        c.equal("the card still answers", b.result("QUIB_DetectCard", iFlags="0"), "1")
        b.result("TessivaneRelease")

    def pins_per_page(self):
        c = self.checks
        a, b = self.page(), self.page()
        c.equal("page A verifies the right PIN", a.result("QUIB_VerifyPIN", bPIN=PIN, iFlags="0"), "0")
        c.equal("page B's wrong PIN is wrong", b.result("QUIB_VerifyPIN", bPIN="0000", iFlags="0"), "62003")
        c.equal("the card counted it (page A reads the card's count)", a.result("QUIB_GetErrorPINCount"), "1")
        c.equal("page B cannot sign without its own PIN", (b.sign(), b.last_error()), ("", "62013"))
        envelope = self.s.envelope_for_token_a("for token A only")
        c.equal("nor decrypt", (b.result("QUIB_Decrypt", strCipher=envelope, iFlags="0", iKeyUsage="0"),
                                b.last_error()), ("", "62013"))
        c.equal("the card ended its login: page A is asked again", (a.sign(), a.last_error()), ("", "62013"))
        c.expect("page A signs with its PIN", self.verifies(a.sign(PIN)))
        c.equal("page B's right PIN is right", b.result("QUIB_VerifyPIN", bPIN=PIN, iFlags="0"), "0")
        c.expect("and page B signs with it", self.verifies(b.sign()))
        c.equal("the card's count is clear again", a.result("QUIB_GetErrorPINCount"), "0")
        for page in (a, b):
            page.result("TessivaneRelease")

    def others_leave_a_batch(self):
        c = self.checks
        a, b = self.page(), self.page()
        c.equal("page A opens a batch", a.begin(), "0")
        c.expect("which signs", self.verifies(a.update()))
        c.equal("page B verifies the PIN", b.result("QUIB_VerifyPIN", bPIN=PIN, iFlags="0"), "0")
        c.equal("page B's Final", b.result("QUIB_SignDataFinal", lFlags="0"), "62008")
        c.expect("leaves page A's batch signing", self.verifies(a.update()))
        b.begin()
        c.equal("page B's batch ends", b.result("QUIB_SignDataFinal", lFlags="0"), "0")
        c.expect("and page A's batch still signs", self.verifies(a.update()))
        b.result("QUIB_VerifyPIN", bPIN=PIN, iFlags="0")
        b.result("TessivaneRelease")
        c.expect("after page B's release page A's batch still signs", self.verifies(a.update()))
        a.result("TessivaneRelease")

    def eviction(self):
        c = self.checks
        pages = [self.page() for _ in range(SLOTS)]
        c.equal("every one of 32 pages opens a batch", [p.begin() for p in pages], ["0"] * SLOTS)
        newest = self.page()  # the oldest page's session makes room for this one
        signatures = [p.update() for p in pages[1:]]
        c.equal("the other 31 batches still sign", sum(1 for s in signatures if len(s or "") > 64), SLOTS - 1)
        c.expect("and their signatures verify", self.verifies(signatures[-1]))
        for page in pages[1:] + [newest]:
            page.result("TessivaneRelease")

    def module_switches(self):
        c = self.checks
        a, b = self.page(), self.page()
        c.equal("page A opens a batch", a.begin(), "0")
        c.equal("page B cannot switch the module away under it",
                b.result("QUIB_SetPKCS11Driver", bPath=SOFTHSM_SYSTEM_PATH), "62009")
        c.expect("page A's batch keeps signing", self.verifies(a.update()))
        c.equal("page A's batch ends", a.result("QUIB_SignDataFinal", lFlags="0"), "0")
        c.equal("then page B's switch works", b.result("QUIB_SetPKCS11Driver", bPath=SOFTHSM_SYSTEM_PATH), "0")
        c.equal("page A names the module now loaded", a.result("QUIB_SetPKCS11Driver", bPath=SOFTHSM_SYSTEM_PATH),
                "0")
        c.expect("page A chooses token A again", a.choose_token_a())
        c.equal("and opens a batch on it", a.begin(), "0")
        c.expect("which signs", self.verifies(a.update()))
        c.equal("page B names the same module by its other path",
                b.result("QUIB_SetPKCS11Driver", bPath=SOFTHSM_OTHER_PATH), "0")
        c.expect("page A's batch keeps signing", self.verifies(a.update()))
        c.expect("also when called with a mismatched function index", self.verifies(a.s.call(
            "QUIB_SignDataUpdate", session=a.session, sData=DATA, signcodepage="", iFlags="1", iHashFlag="0",
            TessivaneFunctionIndex="7").get("result")))
        c.equal("page A's batch ends", a.result("QUIB_SignDataFinal", lFlags="0"), "0")
        for page in (a, b):
            page.result("TessivaneRelease")

    def private_objects(self):
        """Token C's holder certificate and key are private objects. Once
        page A's login unlocks them, PKCS#11 shows them to every session of
        the process; page B, which holds no login of C, still lists only
        what C shows logged out: the public issuer's certificate, no key,
        nothing that tells of A's login."""
        c = self.checks
        a, b = self.page(), self.page()
        for page in (a, b):
            if not self.s.select_token("C", page.session, page.origin):
                raise RuntimeError("no slot holds token C")

        def listing(page):
            return {f"{member}({flags})": page.result(member, iFlags=flags)
                    for member in ("QUIB_EnumCerts", "QUIB_EnumCertsToString") for flags in ("0", "1")}

        def subjects(page, listed):
            return [page.result("CAPICertGetSubject", strCert=cert, iFlags="0")
                    for cert in sorted(set(";".join(listed.values()).split(";")) - {""})]

        logged_out = listing(b)
        c.equal("token C logged out lists its issuer only",
                subjects(b, logged_out), ["CN=QUIB Private Root,O=QUIB Private CA"])
        c.equal("page A verifies the PIN on token C", a.result("QUIB_VerifyPIN", bPIN=PIN, iFlags="0"), "0")
        mine = (a.result("QUIB_EnumCerts", iFlags="1") or "").split(";")[0]
        c.expect("page A lists its holder's certificate with its key",
                 PRIVATE_HOLDER in a.result("CAPICertGetSubject", strCert=mine, iFlags="0"), mine)
        c.equal("page B lists what token C shows logged out", listing(b), logged_out)
        c.expect("and reads no holder's field from it",
                 all(PRIVATE_HOLDER not in subject for subject in subjects(b, listing(b))))
        c.equal("nor gets the certificate by the token's label",
                (b.result("QUIB_GetAttributeCert", strReader="QUIB Token C", strPIN="", iFlags="0"), b.last_error()),
                ("", "62013"))
        c.expect("page A signs with the private key", verifies_attached(
            a.sign(), DATA, self.s.tokens / "private-ca.pem", self.s.work / "verify/private.der"))
        c.equal("page B's listing is still the logged-out one", listing(b), logged_out)
        for page in (a, b):
            page.result("TessivaneRelease")

    def login_kept_across_tokens(self):
        """A page's login of token A outlives its questions to token C."""
        c = self.checks
        b = self.page()
        c.equal("page B verifies the PIN on token A", b.result("QUIB_VerifyPIN", bPIN=PIN, iFlags="0"), "0")
        c.expect("page B chooses token C", self.s.select_token("C", b.session, b.origin))
        c.equal("token C wants page B's PIN for its key", (b.sign(), b.last_error()), ("", "62013"))
        c.expect("page B chooses token A again", b.choose_token_a())
        c.expect("and signs with the login it kept", self.verifies(b.sign()))
        c.equal("page B's Final", b.result("QUIB_SignDataFinal", lFlags="0"), "62008")
        c.equal("ends that login", (b.sign(), b.last_error()), ("", "62013"))
        other = self.page()
        c.equal("so no login holds the module: another page switches it",
                other.result("QUIB_SetPKCS11Driver", bPath=SOFTHSM_SYSTEM_PATH), "0")
        for page in (b, other):
            page.result("TessivaneRelease")

    def key_members_need_own_pin(self):
        """Page A is logged in and signing; page B never gave a PIN. Every
        member that needs the key answers B 62013, and A still signs: B's
        refusals come from B's own login state, not from a login that ended."""
        c = self.checks
        files = self.s.home / "files"
        files.mkdir(parents=True, exist_ok=True)
        template = files / "template.xml"
        template.write_text(XML_TEMPLATE)
        a, b = self.page(), self.page()
        c.equal("page A verifies the PIN", a.result("QUIB_VerifyPIN", bPIN=PIN, iFlags="0"), "0")
        c.expect("and signs", self.verifies(a.sign()))
        envelope = self.s.envelope_for_token_a("for page A's login only")
        signing = dict(sData=DATA, signcodepage="", iFlags="1", iHashFlag="0")
        xml = dict(bstrXML=XML_TEMPLATE, bstrSignId="sig", iFlags="0")
        texts = {
            "QUIB_SignData": dict(sOptPIN="", **signing),
            "QUIB_PureSign": dict(sOptPIN="", **signing),
            "QUIB_Decrypt": dict(strCipher=envelope, iFlags="0", iKeyUsage="0"),
            "QUIB_DecryptEx": dict(sOptPIN="", strCipher=envelope, iFlags="0", iKeyUsage="0"),
            "QUIB_RSADecrypt": dict(strCipher=envelope, strPinCode="", iFlags="0"),
            "QUIB_XMLSignTemplate": dict(bstrPIN="", **xml),
            "QUIB_XMLSignTemplateDigest": dict(bstrPIN="", **xml),
            "QUIB_XMLSignTemplateFile": dict(bstrPIN="", bstrXMLFilePath=str(template), bstrSignId="sig", iFlags="0"),
            "QUIB_GetAttributeCert": dict(strReader="", strPIN="", iFlags="0"),
        }
        numbers = {
            "QUIB_Decrypt2File": dict(strCipher=envelope, strOutFilePath=str(files / "plain.out"), iFlags="0",
                                      iKeyUsage="0"),
            "QUIB_XMLSignTemplateFile2File": dict(bstrPIN="", bstrInXMLFilePath=str(template),
                                                  bstrOutXMLFilePath=str(files / "signed.xml"), bstrSignId="sig",
                                                  iFlags="0"),
            "QUIB_XMLSignTemplateDigest2File": dict(bstrPIN="", bstrXML=XML_TEMPLATE,
                                                    bstrOutXMLFilePath=str(files / "signed.xml"), bstrSignId="sig",
                                                    iFlags="0"),
            "QUIB_SignDataInit": dict(sOptPIN="", lFlags="0"),
            "QUIB_SignInit": dict(sOptPIN="", lFlags="0"),
            "QUIB_SignInitLogin": dict(sOptPIN="", lFlags="0"),
        }
        answers = {name: (b.result(name, **arguments), b.last_error()) for name, arguments in texts.items()}
        answers.update({name: (b.result(name, **arguments), b.last_error()) for name, arguments in numbers.items()})
        wanted = {name: ("", "62013") for name in texts}
        wanted.update({name: ("62013", "62013") for name in numbers})
        c.equal("page B gets 62013 from every key member", answers, wanted)
        c.equal("and no file was written", sorted(p.name for p in files.iterdir()), ["template.xml"])
        c.expect("page A still signs", self.verifies(a.sign()))
        c.equal("and opens the envelope", a.result("QUIB_Decrypt", strCipher=envelope, iFlags="0", iKeyUsage="0"),
                "for page A's login only")
        for page in (a, b):
            page.result("TessivaneRelease")

    def key_freed_across_module_switches(self):
        """Page A signs; page B's wrong PIN ends the card's login; B switches
        the module away and back; A signs again with its PIN. The key A kept
        from the first module is freed with it: the sanitizer build reports
        any leak, and the crash handler any fault, when the service stops."""
        c = self.checks
        a, b = self.page(), self.page()
        c.expect("page A signs", self.verifies(a.sign(PIN)))
        c.equal("page B's wrong PIN is wrong", b.result("QUIB_VerifyPIN", bPIN="0000", iFlags="0"), "62003")
        c.equal("page B switches the module", b.result("QUIB_SetPKCS11Driver", bPath=SOFTHSM_SYSTEM_PATH), "0")
        c.equal("and back to the user's own", b.result("Init", bInitCode="", bInitPath=""), "0")
        c.equal("which it loads", b.result("QUIB_DetectCard", iFlags="0"), "1")
        c.equal("page A is asked for its PIN again", (a.sign(), a.last_error()), ("", "62013"))
        c.expect("and signs with it", self.verifies(a.sign(PIN)))
        for page in (a, b):
            page.result("TessivaneRelease")

    def pins_leave_no_trace(self):
        """PINs, wrong and right, reach the service, the adapter, the
        component and the card; once the page's batch has ended none of them
        is left in the service's memory, in use or freed, as UTF-8 or as a
        wide string."""
        c = self.checks
        page = self.page()
        c.equal("a distinctive wrong PIN is wrong", page.result("QUIB_VerifyPIN", bPIN=PIN_MARK, iFlags="0"), "62003")
        c.equal("and wrong for signing", (page.sign(PIN_MARK), page.last_error()), ("", "62003"))
        c.equal("the right PIN clears the card's count", page.result("QUIB_VerifyPIN", bPIN=PIN, iFlags="0"), "0")
        c.equal("the page opens a batch with it", page.begin(), "0")
        c.expect("which signs", self.verifies(page.update()))
        c.equal("and ends it", page.result("QUIB_SignDataFinal", lFlags="0"), "0")
        marks = [PIN_MARK.encode(coding) for coding in ("utf-8", "utf-16-le", "utf-32-le")]
        fragments = [fragment.encode() for fragment in PIN_FRAGMENTS]
        session = page.session.encode()
        found = memory_holds(self.s.process.pid, marks + fragments + [session])
        c.expect("the memory scan sees the page's session id, which the service holds", session in found)
        c.equal("no copy of the wrong PIN is left", [m for m in marks if m in found], [])
        c.equal("no request text with the right PIN is left", [f for f in fragments if f in found], [])
        page.result("TessivaneRelease")

    def given_session_ids(self):
        """A session opens under a page's own id only when it has the form
        the service gives: 8 characters of A-Z and 0-9, then "_SID"."""
        c = self.checks
        openings = self.s.log_text().count("Copy adapter: ")
        for given in ("_SID", "SID", "x_SID", "abcdefgh_SID", "ABCDEFG_SID", "ABCDEFGHI_SID", "ABCD-FGH_SID",
                      "ABCDEFGH_SIDX", "ABCDEFGH SID"):
            c.equal(f"a page that names {given!r} gets no session", self.s.call("TessivaneEcho", session=given),
                    {"result": "61009"})
        c.equal("none was opened", self.s.log_text().count("Copy adapter: "), openings)
        chosen = Page(self.s)
        chosen.session = "_SID"
        c.equal("a tab that opens '_SID' with a PIN is refused too",
                chosen.result("QUIB_VerifyPIN", bPIN=PIN, iFlags="0"), "61009")
        other = self.page()
        c.equal("also once another tab is open", chosen.result("QUIB_VerifyPIN", bPIN=PIN, iFlags="0"), "61009")
        c.equal("which signs nothing without its own PIN", (other.sign(), other.last_error()), ("", "62013"))
        own = Page(self.s)
        own.session = "GUESSED1_SID"
        c.equal("an id of the service's form opens", own.result("TessivaneEcho"), "0")
        c.equal("a session of its own", (own.choose_token_a(), own.result("QUIB_VerifyPIN", bPIN=PIN, iFlags="0")),
                (True, "0"))
        c.equal("the other tab still signs nothing without its own PIN", (other.sign(), other.last_error()),
                ("", "62013"))
        for page in (own, other):
            page.result("TessivaneRelease")

    def fill_data_folder(self):
        """A full file system under the slots' folders: a tmpfs of 1 MB in
        the service's own mount namespace, filled up; where no namespace can
        be had, files in place of the slots' folders make the copy fail."""
        if self.mounted:
            fill = ('mount -t tmpfs -o size=1m tmpfs "$1" && for i in $(seq 0 31); do mkdir "$1/Session_$i"; done'
                    ' && { head -c 2m /dev/zero > "$1/filler" || true; }')
            run(["nsenter", "-t", str(self.s.process.pid), "-m", "sh", "-c", fill, "sh", str(self.scratch)])
            return
        print("card sessions suite: no private mount namespace here; files stand in for the slots' folders")
        # The scratch folder also holds the port probe's file, which stays.
        for folder in self.scratch.glob("Session_*"):
            for copy in folder.iterdir():
                copy.unlink()
            folder.rmdir()
            folder.write_text("a file where the slot's folder was")

    def full_data_folder(self):
        c = self.checks
        self.fill_data_folder()
        for origin in (ORIGIN, ORIGIN, "https://evil.example"):
            c.equal(f"an opening from {origin} fails", Page(self.s, origin).open(), "61902")
        log = self.s.log_text()
        c.expect("the copy failed", "Copy adapter state: Fail" in log)
        # A fallback to the installed adapter would map it into the service.
        maps = Path(f"/proc/{self.s.process.pid}/maps").read_text().splitlines()
        c.expect("the service's own program shows in its memory map",
                 any(line.endswith(str(self.s.work / "install/ULVQUIBTessivane")) for line in maps))
        adapter = str(self.s.work / "install/ULV/ULVZKQUIBCryptQVXAdapter.so")
        c.equal("and the installed adapter was never loaded", [line for line in maps if line.endswith(adapter)], [])

    def run(self):
        self.s.install()
        self.s.serials["C"] = add_private_token(self.s.tokens)
        try:
            self.start()
            self.non_modules()
            self.pins_per_page()
            self.others_leave_a_batch()
            self.eviction()
            self.module_switches()
            self.private_objects()
            self.login_kept_across_tokens()
            self.key_members_need_own_pin()
            self.key_freed_across_module_switches()
            self.pins_leave_no_trace()
            self.given_session_ids()
            self.full_data_folder()
        finally:
            code = self.s.stop()
        self.checks.equal("the service stops cleanly", code, 0)
        output = (self.s.work / "server.out").read_text(errors="replace")
        self.checks.expect("no refused library ran inside the service", "Memory usage summary" not in output, output)
        print(f"card sessions suite: {self.checks.passed} passed, {len(self.checks.failed)} failed")
        return not self.checks.failed


def main():
    return run_suite("card-sessions", __doc__, 3, ("softhsm2-util", "openssl"),
                     lambda work: Suite(Service(sys.argv[1], sys.argv[2], work), sys.argv[3]).run())


if __name__ == "__main__":
    sys.exit(main())
