// The relay between window.__SHELL__ and the native side. It runs in an isolated script world of
// the top-level document, the only place where the native message handler is registered. It reads
// only the call's id and command, and carries the shell's reply to the page as it came.
(() => {
  const CALL = "kl-bridge-call";
  const REPLY = "kl-bridge-reply";
  // Set by the shell: the longest argument text any command accepts (longer ones are refused
  // here, before anything is sent), and the failure texts for a text refused here.
  const LARGEST = __KL_LARGEST__;
  const TOO_LARGE = __KL_TOO_LARGE__;
  const NOT_TEXT = __KL_NOT_TEXT__;
  const named = (template, command) => template.replace("{name}", () => command);
  // "{id}\n{reply}": the reply is the shell's own text, or, when the engine itself failed the
  // call or the call was refused here, that failure as a JSON string.
  const send = (id, reply) => {
    document.dispatchEvent(new CustomEvent(REPLY, { detail: id + "\n" + reply }));
  };
  const refuse = (id, text) => send(id, JSON.stringify(text));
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
    const args = text.slice(second + 1);
    if (!args.isWellFormed()) return refuse(id, named(NOT_TEXT, command));
    // Three separate texts: the calling document's address, the command, and the arguments,
    // which the shell reads on its own so that nothing in them can stand for the other two.
    const message = [String(window.location.href), command, args];
    window.webkit.messageHandlers.klbridge.postMessage(message).then(
      (reply) => send(id, String(reply)),
      (error) => refuse(id, String(error && error.message ? error.message : error)));
  });
})();
