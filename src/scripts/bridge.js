// The page-facing API object of a shell window: window.__SHELL__. Runs in the page's own world,
// top-level document only, before the page's scripts. Calls travel as DOM events with JSON text
// to a relay in an isolated world, which alone can reach the native side; frames get neither.
(() => {
  const label = __KL_LABEL__;
  const CALL = "kl-bridge-call";
  const REPLY = "kl-bridge-reply";
  const waiting = new Map();
  let next = 1;
  // "{id}\n{reply}" from the relay; the reply is {"ok":true,"value":...} or
  // {"ok":false,"error":"..."} from the shell, or a failure text of the engine as a JSON string.
  document.addEventListener(REPLY, (event) => {
    if (typeof event.detail !== "string") return;
    const cut = event.detail.indexOf("\n");
    if (cut < 0) return;
    const id = Number(event.detail.slice(0, cut));
    const entry = waiting.get(id);
    if (!entry) return;
    waiting.delete(id);
    let reply;
    try {
      reply = JSON.parse(event.detail.slice(cut + 1));
    } catch (e) {
      entry.reject("the shell answered something unreadable");
      return;
    }
    if (typeof reply === "string") entry.reject(reply);
    else if (reply && reply.ok) entry.resolve(reply.value === undefined ? null : reply.value);
    else entry.reject(String(reply && reply.error));
  });
  const invoke = (command, args) =>
    new Promise((resolve, reject) => {
      const id = next++;
      let text;
      try {
        // "{id}\n{command as JSON}\n{arguments as JSON}": the relay reads the first two lines
        // and passes the arguments on untouched, however large they are.
        const encoded = JSON.stringify(args === undefined ? {} : args);
        text = id + "\n" + JSON.stringify(String(command)) + "\n" + encoded;
      } catch (e) {
        reject("the arguments cannot be sent: " + e.message);
        return;
      }
      waiting.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent(CALL, { detail: text }));
    });
  const current = Object.freeze({
    label,
    isFullscreen: () => invoke("is_fullscreen", {}),
    setFullscreen: (on) => invoke("set_fullscreen", { fullscreen: on }),
    setTheme: (theme) => invoke("set_theme", { theme: theme === undefined ? null : theme }),
    center: () => invoke("center", {}),
    close: () => invoke("close", {}),
    setFocus: () => invoke("set_focus", {}),
    setSize: (width, height) => invoke("set_size", { width, height }),
    show: () => invoke("show", {}),
  });
  // A frame of another port or a sibling host could reach this document, and with it the bridge,
  // once both set document.domain to a shared name. Here the top document keeps its own origin:
  // setting the domain does nothing (as where agent clusters are keyed by origin), so frames of
  // other origins never reach this document's objects and every call is made by its own code.
  const domain = Object.getOwnPropertyDescriptor(Document.prototype, "domain");
  if (domain && domain.set) {
    Object.defineProperty(Document.prototype, "domain", {
      get: domain.get,
      set: function domain(value) {
        String(value);  // conversions as the engine would make them, then nothing
      },
      enumerable: domain.enumerable,
      configurable: false,
    });
  }
  const api = Object.freeze({ invoke, currentWindow: () => current });
  Object.defineProperty(window, "__SHELL__", { value: api, writable: false, configurable: false });
})();
