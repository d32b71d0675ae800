// A page of an origin outside the adapter's allow list: it tries to open a
// session and to reach the card, and reports what it got to its parent.
(async () => {
  const config = await (await fetch("/config.json")).json();
  const report = { origin: location.origin };
  report.echo = await callService(config.service, { SessionId: "", FunctionName: "TessivaneEcho" });
  report.verifyPin = await callService(config.service, { SessionId: "", FunctionName: "QUIB_VerifyPIN", bPIN: config.pin, iFlags: "0" });
  report.enumCerts = await callService(config.service, { SessionId: "", FunctionName: "QUIB_EnumCerts", iFlags: "0" });
  parent.postMessage(report, "*");
})();
