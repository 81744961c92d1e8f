// The relay between window.__SHELL__ and the engine's messages, in the top-level document (the
// engine raises the messages of that document only). It reads only the call's id and command,
// sends the call's text as it came, and carries the shell's reply to the page as it came.
(() => {
  const CALL = "kl-bridge-call";
  const REPLY = "kl-bridge-reply";
  // Set by the shell: the longest argument text any command accepts (longer ones are refused
  // here, before anything is sent) and the failure texts for a text refused here.
  const LARGEST = __KL_LARGEST__;
  const TOO_LARGE = __KL_TOO_LARGE__;
  const NOT_TEXT = __KL_NOT_TEXT__;
  const engine = window.chrome && window.chrome.webview;
  if (!engine) return;
  // Taken before any script of the page runs, so that a page cannot put itself in between.
  const post = engine.postMessage.bind(engine);
  const named = (template, command) => template.replace("{name}", () => command);
  // "{id}\n{reply}": the shell's reply as it came, or a failure of this relay as a JSON string.
  const refuse = (id, text) =>
    document.dispatchEvent(new CustomEvent(REPLY, { detail: id + "\n" + JSON.stringify(text) }));
  engine.addEventListener("message", (event) => {
    if (typeof event.data !== "string") return;
    document.dispatchEvent(new CustomEvent(REPLY, { detail: event.data }));
  });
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
    if (text.length - second - 1 > LARGEST) return refuse(id, named(TOO_LARGE, command));
    if (!text.isWellFormed()) return refuse(id, named(NOT_TEXT, command));
    // "{id}\n{command as JSON}\n{arguments as JSON}"; the engine adds the document's address.
    post(text);
  });
})();
