  // The Win32 host's transport: the engine's messages of the top-level document (the engine
  // raises that document's only). Taken before any script of the page runs, so that a page
  // cannot put itself in between.
  const engine = window.chrome && window.chrome.webview;
  const post = engine ? engine.postMessage.bind(engine) : null;
  // "{id}\n{reply}" from the shell, as it came.
  if (engine)
    engine.addEventListener("message", (event) => {
      if (typeof event.data !== "string") return;
      document.dispatchEvent(new CustomEvent(REPLY, { detail: event.data }));
    });
  // "{id}\n{command as JSON}\n{arguments as JSON}"; the engine adds the document's address.
  const carry = post && ((id, command, args) => post(id + "\n" + JSON.stringify(command) + "\n" + args));
