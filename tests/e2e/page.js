// The test page: works through the service as a signing web page would and
// posts everything it saw to the driver, which checks it.

const results = { steps: {}, errors: [] };
let config;
let sessionId = "";

async function call(fields) {
  return callService(config.service, Object.assign({ SessionId: sessionId }, fields));
}

async function step(name, body) {
  try {
    results.steps[name] = await body();
  } catch (error) {
    results.errors.push(name + ": " + error);
  }
}

async function post(path, data) {
  const response = await fetch(path, { method: "POST", body: JSON.stringify(data) });
  return response.text();
}

async function lastError() {
  return (await call({ FunctionName: "get_lastError" })).result;
}

// Chooses the token with that serial by trying the slot indexes.
async function selectToken(serial) {
  for (let slot = 0; slot < 8; ++slot) {
    const set = await call({ FunctionName: "QUIB_SetReaderSlot", iFlags: "0", slot: String(slot) });
    if (set.result !== "0") return -1;
    if ((await call({ FunctionName: "QUIB_GetSerialNumber" })).result === serial) return slot;
  }
  return -1;
}

async function certificateFields(cert) {
  const fields = {};
  for (const name of ["CAPICertGetSerialNumber", "CAPICertGetIssuer", "CAPICertGetSubject", "QUIB_GetTailOfCitizenID",
                      "QUIB_GetCertType", "QUIB_GetOrganizationID", "QUIB_GetCardHolderRank", "QUIB_GetCertTypeOID",
                      "CAPICertGetPublicKey", "CAPICertGetNotBefore", "CAPICertGetNotAfter", "CAPICertGetVersion",
                      "CryptCertGetSignatureAlgorithm"])
    fields[name] = (await call({ FunctionName: name, strCert: cert, iFlags: "0" })).result;
  fields.QUIB_GetEntityOID = (await call({ FunctionName: "QUIB_GetEntityOID", cert, iFlags: "0" })).result;
  return fields;
}

// PKCS#7 attached and detached and a raw signature with the token in use;
// the attached one carries its PIN encrypted with the shared secret.
async function signatures(secret) {
  const data = config.data;
  const encryptedPin = await encryptForService(secret, config.pin);
  const attached = await call({ FunctionName: "QUIB_SignData", sOptPIN: encryptedPin, sOptPIN_TessivaneEncryptFlag: "true",
                                Tessivane_share_secret: secret, sData: data, signcodepage: "", iFlags: "1", iHashFlag: "0" });
  const detached = await call({ FunctionName: "QUIB_SignData", sOptPIN: config.pin, sData: data, signcodepage: "65001",
                                iFlags: "0", iHashFlag: "2" });
  const raw = await call({ FunctionName: "QUIB_PureSign", sOptPIN: config.pin, sData: data, signcodepage: "",
                           iFlags: "0", iHashFlag: "0" });
  const digest = await call({ FunctionName: "CryptSignatureGetAlgorithm", strSignature: attached.result, iFlags: "0", index: "0" });
  return { data, attached: attached.result, detached: detached.result, raw: raw.result, digestOid: digest.result };
}

// Loads the page of the other origin in a frame and waits for its report.
function foreignOrigin() {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve({ timeout: true }), 30000);
    window.addEventListener("message", (event) => {
      clearTimeout(timer);
      resolve(event.data);
    }, { once: true });
    const frame = document.createElement("iframe");
    frame.src = config.foreignPage;
    document.body.appendChild(frame);
  });
}

async function run() {
  config = await (await fetch("/config.json")).json();
  const secret = Array.from(crypto.getRandomValues(new Uint8Array(20)), (b) => b.toString(16).padStart(2, "0")).join("");
  results.shareSecret = secret;

  await step("echo", async () => {
    const reply = await call({ FunctionName: "TessivaneEcho" });
    sessionId = reply.SessionID || "";
    return reply;
  });
  await step("slots", async () => ({ A: await selectToken(config.serials.A), B: await selectToken(config.serials.B) }));
  await step("certificates", async () => {
    await selectToken(config.serials.A);
    const detect = (await call({ FunctionName: "QUIB_DetectCard", iFlags: "0" })).result;
    const all = (await call({ FunctionName: "QUIB_EnumCerts", iFlags: "0" })).result;
    const signer = all.split(";").find((cert) => cert !== config.caCertificate) || "";
    return { detect, all, signer, fields: await certificateFields(signer) };
  });
  await step("pin", async () => {
    const wrong = (await call({ FunctionName: "QUIB_VerifyPIN", bPIN: config.wrongPin, iFlags: "0" })).result;
    const wrongLastError = await lastError();
    const count = (await call({ FunctionName: "QUIB_GetErrorPINCount" })).result;
    const right = (await call({ FunctionName: "QUIB_VerifyPIN", bPIN: config.pin, iFlags: "0" })).result;
    // The keys are private objects of the token: visible once logged in.
    const withKey = (await call({ FunctionName: "QUIB_EnumCerts", iFlags: "1" })).result;
    return { wrong, wrongLastError, count, right, withKey };
  });
  await step("signA", async () => signatures(secret));
  await step("signB", async () => {
    await selectToken(config.serials.B);
    const signed = await signatures(secret);
    await selectToken(config.serials.A);
    return signed;
  });
  await step("xml", async () => {
    const reply = await call({ FunctionName: "QUIB_XMLSignTemplate", bstrPIN: config.pin, bstrXML: config.xmlTemplate,
                               bstrSignId: "sig", iFlags: "0" });
    return { signed: reply.result, lastError: await lastError() };
  });
  await step("envelope", async () => {
    const cert = results.steps.certificates.signer;
    const envelope = (await call({ FunctionName: "QUIB_EncryptByCert", strCert: cert, strData: config.data, iFlags: "0" })).result;
    const opened = (await call({ FunctionName: "QUIB_Decrypt", strCipher: envelope, iFlags: "0", iKeyUsage: "0" })).result;
    const foreign = (await call({ FunctionName: "QUIB_DecryptEx", sOptPIN: config.pin, strCipher: config.driverEnvelope,
                                  iFlags: "0", iKeyUsage: "0" })).result;
    return { envelope, opened, foreign, lastError: await lastError() };
  });
  await step("channel", async () => {
    const value = "kênh " + Date.now();
    const set = (await call({ FunctionName: "setTessivaneValue", channel: "suite", domain_list: "127.0.0.1", timeout: "5", value })).result;
    const get = (await call({ FunctionName: "getTessivaneValue", channel: "suite" })).result;
    const setOther = (await call({ FunctionName: "setTessivaneValue", channel: "elsewhere", domain_list: "example.org",
                                   timeout: "0", value: "not for this page" })).result;
    const getOther = (await call({ FunctionName: "getTessivaneValue", channel: "elsewhere" })).result;
    return { value, set, get, setOther, getOther };
  });
  await step("missingArgument", async () => (await call({ FunctionName: "CAPICertGetSubject", iFlags: "0" })).result);
  await step("foreignOrigin", foreignOrigin);
  await step("removedToken", async () => {
    await selectToken(config.serials.B);
    const before = (await call({ FunctionName: "QUIB_PureSign", sOptPIN: config.pin, sData: "x", signcodepage: "", iFlags: "0", iHashFlag: "0" })).result;
    const removed = await post("/control/remove-token", {});
    const sign = await call({ FunctionName: "QUIB_PureSign", sOptPIN: config.pin, sData: "x", signcodepage: "", iFlags: "0", iHashFlag: "0" });
    const afterLastError = await lastError();
    const echo = (await call({ FunctionName: "TessivaneEcho" })).result;
    const slotA = await selectToken(config.serials.A);
    const signA = (await call({ FunctionName: "QUIB_PureSign", sOptPIN: config.pin, sData: "after", signcodepage: "", iFlags: "0", iHashFlag: "0" })).result;
    return { before, removed, sign, afterLastError, echo, slotA, signA };
  });
  await step("close", async () => call({ FunctionName: "TessivaneClose" }));
  await step("concurrentSessions", async () => {
    const replies = await Promise.all(Array.from({ length: 33 }, () =>
      callService(config.service, { SessionId: "", FunctionName: "TessivaneEcho" })));
    const after = await callService(config.service, { SessionId: "", FunctionName: "TessivaneEcho" });
    const closes = await Promise.all(replies.concat([after]).map((reply) =>
      callService(config.service, { SessionId: reply.SessionID || "none", FunctionName: "TessivaneClose" })));
    return { replies, after, closes };
  });
}

run()
  .catch((error) => results.errors.push("page: " + error))
  .finally(() => post("/results", results));
