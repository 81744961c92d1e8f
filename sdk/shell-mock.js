// A stand-in for the Kestia Lumetra shell's page bridge in an ordinary browser.
//
//   <script src="shell-mock.js"></script>      before the page's own scripts
//
// It gives the page `window.__SHELL__` with the shell's commands, their argument checks and
// failure texts, and the page globals. Credentials live in memory, exports become browser
// downloads, notices go to the browser's Notification. `window.__SHELL_MOCK__` configures
// failures and answers and shows what the page did (see sdk/README.md).
//
// Inside the shell it does nothing: where a bridge is already there, or where the shell's page
// globals are (a frame of a shell window, which has no bridge on purpose), it installs nothing.
(() => {
  "use strict";
  if ("__SHELL__" in window || window.__DESKTOP__ === true) return;

  const options = window.__SHELL_MOCK_OPTIONS__ || {};
  const label = options.label || "main";

  // ---- Page globals -------------------------------------------------------------------------

  const web_page = location.protocol === "https:" || location.protocol === "http:";
  const given = options.globals || {};
  const server = given.__SERVER__ || (web_page ? location.origin + "/" : "https://broker.example/");
  const globals = {
    __SERVER__: server,
    __SERVERS__: given.__SERVERS__ ? given.__SERVERS__.slice() : [server],
    __DESKTOP__: true,
    __DESKTOP_VERSION__: given.__DESKTOP_VERSION__ || "0.1.20",
    __DESKTOP_UPDATES__: true,
    __DESKTOP_NOTICES__: true,
  };
  if (given.__DEVICE__) globals.__DEVICE__ = given.__DEVICE__;
  if (given.__MAC__) globals.__MAC__ = given.__MAC__;
  for (const [name, value] of Object.entries(globals)) window[name] = value;

  // ---- Commands, their arguments and who may call them ---------------------------------------

  const TEXT = "text";
  const OPTIONAL_TEXT = "optional text";
  const BOOLEAN = "boolean";
  const OPTIONAL_BOOLEAN = "optional boolean";
  const WHOLE_NUMBER = "whole number";

  // Arguments in the order the shell reads them: the first fault is the one reported.
  const specs = {
    access_points: [],
    remember_access_points: [["list", TEXT], ["signature", TEXT]],
    check_for_update: [],
    run_update_check: [],
    install_update: [],
    connection_lost: [],
    load_credentials: [["login", OPTIONAL_TEXT]],
    save_credentials: [["login", TEXT], ["password", TEXT]],
    forget_credentials: [["login", OPTIONAL_TEXT]],
    save_export: [["name", TEXT], ["content", TEXT], ["open", BOOLEAN], ["encoding", OPTIONAL_TEXT], ["reveal", OPTIONAL_BOOLEAN]],
    show_notice: [["title", TEXT], ["body", TEXT]],
    is_fullscreen: [],
    set_fullscreen: [["fullscreen", BOOLEAN]],
    set_theme: [["theme", OPTIONAL_TEXT]],
    center: [],
    close: [],
    set_focus: [],
    set_size: [["width", WHOLE_NUMBER], ["height", WHOLE_NUMBER]],
    show: [],
  };

  const terminal_set = [
    "access_points", "remember_access_points", "check_for_update", "connection_lost",
    "load_credentials", "save_credentials", "forget_credentials", "save_export", "show_notice",
    "is_fullscreen", "set_fullscreen", "set_theme",
  ];
  const update_set = ["run_update_check", "install_update", "center", "close", "set_focus", "set_size", "show"];
  const admitted =
    label === "main" || label.startsWith("extra-") ? terminal_set : label === "update" ? update_set : [];

  const optional = (type) => type === OPTIONAL_TEXT || type === OPTIONAL_BOOLEAN;
  const fits = (type, value) => {
    if (type === TEXT || type === OPTIONAL_TEXT) return typeof value === "string";
    if (type === BOOLEAN || type === OPTIONAL_BOOLEAN) return typeof value === "boolean";
    return typeof value === "number" && Number.isInteger(value) && value >= 0 && !/[.eE]/.test(JSON.stringify(value));
  };
  const expected = (type) =>
    type === TEXT || type === OPTIONAL_TEXT ? "a string" : type === WHOLE_NUMBER ? "a whole number" : "a boolean";
  // How the shell's JSON reader names a value it did not expect.
  const kind_of = (value) => {
    if (value === null) return "null";
    if (typeof value === "boolean") return "boolean `" + value + "`";
    if (typeof value === "string") return "string " + JSON.stringify(value);
    if (typeof value === "number") {
      const text = JSON.stringify(value);
      return (/[.eE]/.test(text) ? "floating point `" : "integer `") + text + "`";
    }
    return Array.isArray(value) ? "sequence" : "map";
  };

  function read_arguments(name, given) {
    const read = {};
    const object = given !== null && typeof given === "object" && !Array.isArray(given);
    for (const [key, type] of specs[name]) {
      const present = object && Object.prototype.hasOwnProperty.call(given, key);
      if (!present || (optional(type) && given[key] === null)) {
        if (optional(type)) continue;
        throw "command " + name + " missing required key " + key;
      }
      const value = given[key];
      if (!fits(type, value))
        throw "invalid args `" + key + "` for command `" + name + "`: invalid type: " + kind_of(value) +
          ", expected " + expected(type);
      read[key] = value;
    }
    return read;
  }

  // ---- Text helpers shared with the shell's rules --------------------------------------------

  const white_space = (c) =>
    (c >= 0x09 && c <= 0x0d) || c === 0x20 || c === 0x85 || c === 0xa0 || c === 0x1680 ||
    (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000;
  // Surrounding white space as Unicode defines it (not quite what String.prototype.trim removes).
  function trim(text) {
    const chars = Array.from(text);
    let begin = 0;
    let end = chars.length;
    while (begin < end && white_space(chars[begin].codePointAt(0))) ++begin;
    while (end > begin && white_space(chars[end - 1].codePointAt(0))) --end;
    return chars.slice(begin, end).join("");
  }
  const is_control = (c) => c < 0x20 || (c >= 0x7f && c <= 0x9f);
  const utf8 = (text) => new TextEncoder().encode(text);

  // ---- Credentials: one entry for the last login, one per valid login ------------------------

  const credentials = new Map();
  const valid_login = (login) => /^[0-9]{1,18}$/.test(trim(login));
  const secret_limit = 2560;

  function save_credentials({ login, password }) {
    // The stored form is the JSON object; its UTF-16 form may take at most 2560 bytes.
    if (2 * JSON.stringify({ login, password }).length > secret_limit)
      throw "Attribute 'password encoded as UTF-16' is longer than platform limit of " + secret_limit + " chars";
    if (valid_login(login)) credentials.set("#" + trim(login), { login, password });
    credentials.set("last", { login, password });
    return null;
  }

  function load_credentials({ login }) {
    const last = credentials.get("last") || null;
    if (login === undefined) return last && { ...last };
    const wanted = trim(login);
    const by_login = valid_login(login) ? credentials.get("#" + wanted) : undefined;
    if (by_login && trim(by_login.login) === wanted) return { ...by_login };
    if (last && trim(last.login) === wanted) return { ...last };
    return null;
  }

  function forget_credentials({ login }) {
    if (login === undefined) {
      credentials.delete("last");
      return null;
    }
    if (valid_login(login)) credentials.delete("#" + trim(login));
    const last = credentials.get("last");
    if (last && trim(last.login) === trim(login)) credentials.delete("last");
    return null;
  }

  // ---- Exports: checked as the shell checks them, then handed to the browser as a download ---

  const export_size_limit = 16 * 1024 * 1024;
  const policy_element =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; " +
    "img-src data:; base-uri 'none'; form-action 'none'\">";
  const exports = [];
  const saved_names = new Set();
  const export_folder = options.exportFolder || "/home/trader/Documents/Kestia Lumetra/Statements";

  function accept_export_name(name) {
    const kept = name.replace(/[^A-Za-z0-9._-]/g, "").replace(/^\.+/, "");
    const known = /\.(csv|xlsx|html)$/i.test(kept);
    if (!known || kept.length > 120 || kept.indexOf(".", 1) < 0) return null;
    return kept;
  }

  const base64_values = (() => {
    const values = new Uint8Array(256).fill(0xff);
    const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (let i = 0; i < alphabet.length; ++i) values[alphabet.charCodeAt(i)] = i;
    values[0x3d] = 0xfe;
    return values;
  })();

  // Strict standard base64 of UTF-8 bytes, with the shell's decoder's descriptions of faults.
  function base64_decode(bytes) {
    let first_pad = bytes.length;
    for (let i = 0; i < bytes.length; ++i) {
      const v = base64_values[bytes[i]];
      if (v === 0xff) throw "Invalid symbol " + bytes[i] + ", offset " + i + ".";
      if (v === 0xfe && first_pad === bytes.length) first_pad = i;
    }
    if (bytes.length % 4 === 1) throw "Invalid input length: " + bytes.length;
    for (let i = first_pad; i < bytes.length; ++i) if (base64_values[bytes[i]] !== 0xfe) throw "Invalid padding";
    const tail = first_pad % 4;
    if (tail === 1 || bytes.length - first_pad !== (tail === 0 ? 0 : 4 - tail)) throw "Invalid padding";
    if (tail !== 0) {
      const last = base64_values[bytes[first_pad - 1]];
      if ((last & (tail === 2 ? 0x0f : 0x03)) !== 0)
        throw "Invalid last symbol " + bytes[first_pad - 1] + ", offset " + (first_pad - 1) + ".";
    }
    const out = new Uint8Array(Math.floor((first_pad * 6) / 8));
    let bits = 0;
    let count = 0;
    let at = 0;
    for (let i = 0; i < first_pad; ++i) {
      bits = (bits << 6) | base64_values[bytes[i]];
      count += 6;
      if (count >= 8) {
        count -= 8;
        out[at++] = (bits >> count) & 0xff;
      }
    }
    return out;
  }

  function policy_offset(html) {
    const at = html.search(/<head/i);
    if (at < 0) return 0;
    const close = html.indexOf(">", at + 5);
    return close < 0 ? 0 : close + 1;
  }

  function numbered(name, number) {
    const dot = name.lastIndexOf(".");
    if (dot <= 0) return name + " (" + number + ")";
    return name.slice(0, dot) + " (" + number + ")" + name.slice(dot);
  }

  function save_export({ name, content, encoding }) {
    const content_bytes = utf8(content);
    if (content_bytes.length > export_size_limit) throw "the export is larger than this application saves";
    const accepted = accept_export_name(name);
    if (accepted === null) throw JSON.stringify(name) + " is not a statement export's name";
    const kind = /\.csv$/i.test(accepted) ? "csv" : /\.xlsx$/i.test(accepted) ? "workbook" : "html";
    if (kind === "workbook" ? encoding !== "base64" : encoding !== undefined) throw accepted + " cannot be sent that way";

    let bytes;
    let type;
    if (kind === "workbook") {
      try {
        bytes = base64_decode(utf8(trim(content)));
      } catch (description) {
        throw "the workbook is not base64: " + description;
      }
      if (bytes.length < 4 || bytes[0] !== 0x50 || bytes[1] !== 0x4b || bytes[2] !== 0x03 || bytes[3] !== 0x04)
        throw "the workbook is not a zip archive";
      type = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    } else if (kind === "csv") {
      const mark = content_bytes[0] === 0xef && content_bytes[1] === 0xbb && content_bytes[2] === 0xbf;
      bytes = mark ? content_bytes : new Uint8Array([0xef, 0xbb, 0xbf, ...content_bytes]);
      type = "text/csv";
    } else {
      const at = policy_offset(content);
      bytes = utf8(content.slice(0, at) + policy_element + content.slice(at));
      type = "text/html";
    }

    // Existing files are never overwritten: "a.csv", "a (2).csv", ...
    let file_name = accepted;
    for (let number = 2; saved_names.has(file_name); ++number) {
      if (number > 999) throw export_folder + ": every numbered name of " + accepted + " is taken";
      file_name = numbered(accepted, number);
    }
    saved_names.add(file_name);
    const path = export_folder.replace(/\/+$/, "") + "/" + file_name;
    exports.push({ name: file_name, path, bytes });

    const url = URL.createObjectURL(new Blob([bytes], { type }));
    const link = document.createElement("a");
    link.href = url;
    link.download = file_name;
    link.style.display = "none";
    (document.body || document.documentElement).append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    return path;
  }

  // ---- Notices --------------------------------------------------------------------------------

  const notices = [];
  function clean_notice_text(text, limit, keep_line_feeds) {
    let taken = "";
    let count = 0;
    for (const char of text) {
      if (count >= limit) break;
      const c = char.codePointAt(0);
      if (is_control(c) && !(keep_line_feeds && c === 0x0a)) continue;
      taken += char;
      ++count;
    }
    return trim(taken);
  }

  function show_notice({ title, body }) {
    const clean_title = clean_notice_text(title, 120, false);
    if (clean_title === "") throw "a notice needs a title";
    const clean_body = clean_notice_text(body, 500, true);
    notices.push({ title: clean_title, body: clean_body });
    // Like the shell, the answer does not wait for the notice, nor say whether it was shown.
    const show = () => {
      try {
        new Notification(clean_title, { body: clean_body });
      } catch (e) {
        console.warn("shell mock: the browser shows no notification here:", e);
      }
    };
    if (typeof Notification === "function") {
      if (Notification.permission === "granted") show();
      else if (Notification.permission === "default")
        Promise.resolve(Notification.requestPermission()).then((p) => p === "granted" && show(), () => {});
    }
    return null;
  }

  // ---- Access points and updates --------------------------------------------------------------

  const origin_of = (address) => {
    try {
      return new URL(address).origin;
    } catch (e) {
      return "null";
    }
  };
  const host_of = (address) => {
    try {
      return new URL(address).host || "this server";
    } catch (e) {
      return "this server";
    }
  };
  let trusted = globals.__SERVERS__.map((url) => ({ name: host_of(url), url, region: null }));

  // The signature is not checked here (the mock holds no update key); the list's own rules are.
  function parse_access_points(text) {
    let doc;
    try {
      doc = JSON.parse(text.replace(/^\uFEFF/, ""));
    } catch (e) {
      throw "the list is not JSON of its shape: " + e.message;
    }
    const shape = (why) => "the list is not JSON of its shape: " + why;
    const points = Array.isArray(doc) && doc.length === 1 ? doc[0] : doc && typeof doc === "object" ? doc.points : undefined;
    if (!Array.isArray(points)) throw shape("missing field `points`");
    if (points.length > 32) throw "the list names more than 32 points";
    const accepted = [];
    points.forEach((entry, index) => {
      const n = index + 1;
      let name, url, region;
      if (Array.isArray(entry) && (entry.length === 2 || entry.length === 3)) [name, url, region] = entry;
      else if (entry && typeof entry === "object" && !Array.isArray(entry)) ({ name, url, region } = entry);
      else throw shape("point " + n + " is neither an object nor an array of its fields");
      if (typeof name !== "string") throw shape(name === undefined ? "missing field `name`" : "`name` is not a string");
      if (typeof url !== "string") throw shape(url === undefined ? "missing field `url`" : "`url` is not a string");
      if (region !== undefined && region !== null && typeof region !== "string") throw shape("`region` is not a string");
      const clean_name = trim(name);
      const length = Array.from(clean_name).length;
      if (length < 1 || length > 40 || Array.from(clean_name).some((c) => is_control(c.codePointAt(0))))
        throw "point " + n + ": a name is 1 to 40 characters";
      const address = trim(url);
      let parsed = null;
      try {
        parsed = new URL(address);
      } catch (e) {}
      const loopback = (host) => host === "localhost" || host === "[::1]" || /^127\.\d+\.\d+\.\d+$/.test(host);
      const origin_only =
        parsed && (parsed.protocol === "https:" || (parsed.protocol === "http:" && loopback(parsed.hostname))) &&
        !parsed.username && !parsed.password && parsed.pathname === "/" && !/[?#]/.test(address);
      if (!origin_only) throw "point " + n + ": " + url + " is not an https origin";
      if (accepted.some((point) => origin_of(point.url) === parsed.origin)) return;
      const clean_region = typeof region === "string" && trim(region) !== "" ? trim(region) : null;
      accepted.push({ name: clean_name, url: parsed.origin + "/", region: clean_region });
    });
    return accepted;
  }

  function remember_access_points({ list }) {
    const points = parse_access_points(list);
    const configured = globals.__SERVERS__[0];
    const same = points.find((point) => origin_of(point.url) === origin_of(configured));
    const next = [{ name: same ? same.name : host_of(configured), url: configured, region: same ? same.region : null }];
    for (const point of points)
      if (!next.some((entry) => origin_of(entry.url) === origin_of(point.url))) next.push(point);
    trusted = next;
    return trusted.length;
  }

  // The mock measures nothing: the page's own server reads as answering at once, the others as silent.
  const access_points = () => ({
    points: trusted.map((point) => {
      const here = origin_of(point.url) === location.origin;
      return { name: point.name, url: origin_of(point.url), region: point.region, latency_ms: here ? 0 : null, here };
    }),
  });

  // A one-pixel PNG in place of the application's logo.
  const logo =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
  const run_update_check = () => ({
    name: "Kestia Lumetra",
    product: "trader",
    state: "current",
    current: globals.__DESKTOP_VERSION__,
    version: globals.__DESKTOP_VERSION__,
    date: null,
    publisher: "Kestia",
    server: (() => {
      try {
        return new URL(globals.__SERVERS__[0]).host || null;
      } catch (e) {
        return null;
      }
    })(),
    notes: null,
    error: null,
    theme: "dark",
    width: 520,
    logo,
  });

  // ---- Window operations ----------------------------------------------------------------------

  let theme = null;
  const window_operations = {
    is_fullscreen: () => document.fullscreenElement !== null && document.fullscreenElement !== undefined,
    set_fullscreen: async ({ fullscreen }) => {
      // A browser allows this only from a user's gesture; the shell always does it.
      try {
        if (fullscreen && !document.fullscreenElement) await document.documentElement.requestFullscreen();
        if (!fullscreen && document.fullscreenElement) await document.exitFullscreen();
      } catch (e) {
        console.warn("shell mock: the browser refused full screen:", e);
      }
      return null;
    },
    set_theme: ({ theme: wanted }) => {
      if (wanted !== undefined && wanted !== "dark" && wanted !== "light")
        throw "unknown theme " + wanted + '; use "dark", "light" or null';
      theme = wanted === undefined ? null : wanted;
      document.documentElement.style.colorScheme = theme || "";
      return null;
    },
    center: () => null,
    close: () => {
      window.close();
      return null;
    },
    set_focus: () => {
      window.focus();
      return null;
    },
    set_size: ({ width, height }) => {
      if (width > 100000 || height > 100000) throw "a window cannot be that large";
      if (width === 0 || height === 0) throw "a window needs a width and a height";
      window.resizeTo(width, height);
      return null;
    },
    show: () => null,
  };

  const handlers = {
    ...window_operations,
    show_notice,
    load_credentials,
    save_credentials,
    forget_credentials,
    save_export,
    connection_lost: () => null,
    access_points,
    remember_access_points,
    check_for_update: () => null,
    run_update_check,
    install_update: () => {
      throw "There is no update to install.";
    },
  };

  // ---- The bridge and its controls ------------------------------------------------------------

  const failures = new Map();
  const answers = new Map();
  const calls = [];

  async function run(name, given) {
    if (!Object.prototype.hasOwnProperty.call(specs, name) || !admitted.includes(name))
      throw "Command " + name + " not allowed by ACL";
    const args = read_arguments(name, given);
    const failure = failures.get(name);
    if (failure) {
      if (failure.times !== undefined && --failure.times <= 0) failures.delete(name);
      throw failure.text;
    }
    if (answers.has(name)) {
      const answer = answers.get(name);
      return typeof answer === "function" ? await answer(args) : answer;
    }
    return await handlers[name](args);
  }

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      let encoded;
      try {
        encoded = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        reject("the arguments cannot be sent: " + e.message);
        return;
      }
      // The arguments travel as JSON, as they do to the shell: what JSON cannot carry is lost.
      const name = String(command);
      const given = encoded === undefined ? {} : JSON.parse(encoded);
      setTimeout(() => {
        run(name, given).then(
          (value) => {
            const answer = value === undefined ? null : JSON.parse(JSON.stringify(value));
            calls.push({ command: name, args: given, ok: true, value: answer });
            resolve(answer);
          },
          (failure) => {
            const text = typeof failure === "string" ? failure : String(failure && failure.message ? failure.message : failure);
            calls.push({ command: name, args: given, ok: false, value: text });
            reject(text);
          });
      }, 0);
    });
  }

  const current = Object.freeze({
    label,
    isFullscreen: () => invoke("is_fullscreen", {}),
    setFullscreen: (on) => invoke("set_fullscreen", { fullscreen: on }),
    setTheme: (wanted) => invoke("set_theme", { theme: wanted === undefined ? null : wanted }),
    center: () => invoke("center", {}),
    close: () => invoke("close", {}),
    setFocus: () => invoke("set_focus", {}),
    setSize: (width, height) => invoke("set_size", { width, height }),
    show: () => invoke("show", {}),
  });

  const known = (command) => {
    if (!Object.prototype.hasOwnProperty.call(specs, command)) throw new Error("shell mock: no command " + command);
  };
  const mock = Object.freeze({
    fail(command, text, settings) {
      known(command);
      const times = settings && settings.times !== undefined ? settings.times : undefined;
      failures.set(command, { text: String(text), times });
    },
    respond(command, answer) {
      known(command);
      answers.set(command, answer);
    },
    clear(command) {
      if (command === undefined) {
        failures.clear();
        answers.clear();
      } else {
        failures.delete(command);
        answers.delete(command);
      }
    },
    reset() {
      credentials.clear();
      exports.length = 0;
      saved_names.clear();
      notices.length = 0;
      calls.length = 0;
    },
    get credentials() {
      return new Map(Array.from(credentials, ([key, record]) => [key, { ...record }]));
    },
    get exports() {
      return exports.slice();
    },
    get notices() {
      return notices.slice();
    },
    get calls() {
      return calls.slice();
    },
  });

  const api = Object.freeze({ invoke, currentWindow: () => current });
  Object.defineProperty(window, "__SHELL__", { value: api, writable: false, configurable: false });
  Object.defineProperty(window, "__SHELL_MOCK__", { value: mock, writable: false, configurable: false });
})();
