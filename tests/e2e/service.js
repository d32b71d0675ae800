// How a web page calls the signing service: a form-encoded POST whose field
// "Parameter" is the request as Base64 JSON; the reply is a flat JSON object
// whose values are Base64. No custom header, so the browser sends no
// preflight.

const ADAPTER = { LibDir: "ULV", ComName: "ULVZKQUIBCryptQVXAdapter", minServerVersion: "1.0.0.0" };

// The member indexes of the adapter, so that a call skips the name search.
const INDEX = {
  get_lastError: 0, QUIB_EnumCerts: 1, CAPICertGetSerialNumber: 2, CAPICertGetIssuer: 3, CAPICertGetSubject: 4,
  QUIB_GetTailOfCitizenID: 5, QUIB_GetCertType: 6, QUIB_GetOrganizationID: 7, QUIB_GetCardHolderRank: 8,
  QUIB_GetCertTypeOID: 9, QUIB_GetEntityOID: 10, CAPICertGetPublicKey: 11, CAPICertGetNotBefore: 12,
  CAPICertGetNotAfter: 13, CAPICertGetVersion: 14, QUIB_EncryptByCert: 15, QUIB_Decrypt: 16,
  QUIB_XMLSignTemplate: 18, QUIB_SetReaderSlot: 19, QUIB_DecryptEx: 23, QUIB_GetSerialNumber: 37,
  QUIB_VerifyPIN: 46, QUIB_GetErrorPINCount: 47, QUIB_SignData: 49, QUIB_PureSign: 51,
  CryptCertGetSignatureAlgorithm: 52, CryptSignatureGetAlgorithm: 53, QUIB_DetectCard: 55,
};

function utf8ToBase64(text) {
  let binary = "";
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

function base64ToUtf8(text) {
  const binary = atob(text);
  return new TextDecoder().decode(Uint8Array.from(binary, (c) => c.charCodeAt(0)));
}

// One request; the decoded reply object. Transport failures come back as
// {transportError: message} so that the page goes on with its next step.
async function callService(service, fields) {
  const request = Object.assign({ AdapterJsonKeyCheck: "true" }, ADAPTER, fields);
  if (request.FunctionName in INDEX && !("TessivaneFunctionIndex" in request))
    request.TessivaneFunctionIndex = String(INDEX[request.FunctionName]);
  try {
    const response = await fetch(service, {
      method: "POST",
      body: new URLSearchParams({ Parameter: utf8ToBase64(JSON.stringify(request)) }),
    });
    const reply = JSON.parse(await response.text());
    for (const key of Object.keys(reply)) reply[key] = base64ToUtf8(reply[key]);
    return reply;
  } catch (error) {
    return { transportError: String(error) };
  }
}

// A value the page encrypts with the secret it shares with the service:
// AES-256-CBC under the secret's first 32 bytes, with the service's fixed IV,
// in the service's own form: a prefix, the text and its NUL (the service
// reads the text up to the NUL, its padding stays behind it).
async function encryptForService(secret, text) {
  const iv = new Uint8Array([0x54, 0x65, 0x73, 0x73, 0x69, 0x76, 0x61, 0x6e, 0x65, 0x49, 0x56, 0x21, 0x0c, 0x0f, 0xfe, 0xe5]);
  const keyBytes = new TextEncoder().encode(secret).slice(0, 32);
  const key = await crypto.subtle.importKey("raw", keyBytes, "AES-CBC", false, ["encrypt"]);
  const cipher = new Uint8Array(await crypto.subtle.encrypt({ name: "AES-CBC", iv }, key, new TextEncoder().encode("TessivaneAESCBC" + text + "\0")));
  return Array.from(cipher, (b) => b.toString(16).padStart(2, "0")).join("");
}
