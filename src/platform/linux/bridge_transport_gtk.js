  // WebKitGTK's transport. It runs in an isolated script world of the top-level document, the
  // only place where the native message handlers are registered. Set by the shell: the length of
  // one piece of a long argument text.
  const PIECE = __KL_PIECE__;
  const handlers = () => window.webkit.messageHandlers;
  // The web-process extension's way for a whole long text (absent where it is not loaded): taken
  // off the world's global object before any other script of this world could see it.
  const whole = typeof globalThis.klbridgetext === "function" ? globalThis.klbridgetext : null;
  delete globalThis.klbridgetext;
  const failure = (error) => String(error && error.message ? error.message : error);
  // A long argument text goes to the shell piece by piece, each one after the shell took the one
  // before, so that neither process holds it whole as a message or an engine string. A piece
  // never ends between the two halves of a surrogate pair. The pieces carry a token of their own
  // call, which then follows them.
  const token = () => {
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  };
  const send_pieces = async (command, args) => {
    const call = token();
    for (let index = 0, start = 0; start < args.length; index++) {
      let end = Math.min(start + PIECE, args.length);
      const unit = args.charCodeAt(end - 1);
      if (end < args.length && unit >= 0xd800 && unit <= 0xdbff) end--;
      const piece = args.slice(start, end);
      const refused = await handlers().klbridgepiece.postMessage([call, index, args.length, piece]);
      if (refused) throw named(String(refused), command);
      start = end;
    }
    return call;
  };
  // With the extension, the text goes in one sealed memory file instead, under its call's token.
  const send_whole = async (command, args) => {
    const call = token();
    const refused = await new Promise((resolve) => whole(call, args, resolve));
    if (refused) throw named(String(refused), command);
    return call;
  };
  // Calls reach the shell in the order they were made: while a long text is on its way, later
  // calls wait behind it.
  let queue = Promise.resolve();
  let waiting = 0;
  const relay = async (id, message, args) => {
    let reply;
    try {
      if (args.length <= PIECE) {
        reply = handlers().klbridge.postMessage(message.concat([args]));
      } else {
        // The call itself then carries no text of its own, and its token.
        const call = await (whole ? send_whole : send_pieces)(message[1], args);
        reply = handlers().klbridge.postMessage(message.concat(["", call]));
      }
    } catch (error) {
      return refuse(id, failure(error));
    }
    reply.then(
      (text) => send(id, String(text)),
      (error) => refuse(id, failure(error)));
  };
  // Separate texts: the calling document's address at the moment of the call, the command, and
  // the arguments, which the shell reads on its own so that nothing in them can stand for the
  // other two.
  const carry = (id, command, args) => {
    const message = [String(window.location.href), command];
    if (waiting === 0 && args.length <= PIECE) return relay(id, message, args);
    waiting++;
    queue = queue.then(() => relay(id, message, args)).finally(() => waiting--);
  };
