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
    const text = event.detail;
    const first = text.indexOf("\n");
    const second = first < 0 ? -1 : text.indexOf("\n", first + 1);
    if (second < 0) return;
    const id = Number(text.slice(0, first));
    let command;
    try {
      command = JSON.parse(text.slice(first + 1, second));
    } catch (e) {
      return;
    }
    if (!Number.isSafeInteger(id) || typeof command !== "string") return;
    // Three separate texts: the calling document's address, the command, and the arguments,
    // which the shell reads on its own so that nothing in them can stand for the other two.
    const message = [String(window.location.href), command, text.slice(second + 1)];
    window.webkit.messageHandlers.klbridge.postMessage(message).then(
      (answer) => {
        let parsed;
        try {
          parsed = JSON.parse(answer);
        } catch (e) {
          send(id, false, "the shell answered something unreadable");
          return;
        }
        if (parsed.ok) send(id, true, parsed.value);
        else send(id, false, parsed.error);
      },
      (error) => send(id, false, String(error && error.message ? error.message : error)));
  });
})();
