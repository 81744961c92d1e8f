// The relay between window.__SHELL__ and the native side, in the top-level document of every
// host. It reads only the call's id and command, refuses here an argument text no command accepts,
// and carries the call to the native side and the shell's reply back to the page as they came.
// How a call travels is the backend's own: its transport (src/platform/<os>/bridge_transport_*.js)
// is joined in at the marker below when the program is built (cmake/join_relay.cmake), and
// defines `carry(id, command, args)`, null where the engine offers no way to the native side.
(() => {
  const CALL = "kl-bridge-call";
  const REPLY = "kl-bridge-reply";
  // Set by the shell: the longest argument text any command accepts (longer ones are refused
  // here, before anything is sent) and the failure texts for a text refused here.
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

  // __KL_TRANSPORT__

  if (!carry) return;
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
    carry(id, command, args);
  });
})();
