// The relay between window.__SHELL__ and the native side. It runs in an isolated script world of
// the top-level document, the only place where the native message handler is registered.
(() => {
  const CALL = "kl-bridge-call";
  const REPLY = "kl-bridge-reply";
  const send = (id, ok, payload) => {
    const reply = ok ? { id, ok: true, value: payload } : { id, ok: false, error: payload };
    document.dispatchEvent(new CustomEvent(REPLY, { detail: JSON.stringify(reply) }));
  };
  document.addEventListener(CALL, (event) => {
    if (typeof event.detail !== "string") return;
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch (e) {
      return;
    }
    const message = JSON.stringify({
      command: call.command,
      args: call.args,
      page: String(window.location.href),
    });
    window.webkit.messageHandlers.klbridge.postMessage(message).then(
      (answer) => {
        let parsed;
        try {
          parsed = JSON.parse(answer);
        } catch (e) {
          send(call.id, false, "the shell answered something unreadable");
          return;
        }
        if (parsed.ok) send(call.id, true, parsed.value);
        else send(call.id, false, parsed.error);
      },
      (error) => send(call.id, false, String(error && error.message ? error.message : error)));
  });
})();
