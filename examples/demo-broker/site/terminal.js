// A broker's terminal page using the desktop shell's bridge. In a plain browser the globals are
// missing and the buttons say so.
const shell = window.__SHELL__;
const answer = document.getElementById("answer");
document.getElementById("shell-state").textContent = window.__DESKTOP__
  ? `desktop shell ${window.__DESKTOP_VERSION__} on` : "in a browser";
document.getElementById("server").textContent = window.__SERVER__ || location.origin;
document.getElementById("globals").textContent = JSON.stringify({
  __SERVER__: window.__SERVER__, __SERVERS__: window.__SERVERS__, __DESKTOP__: window.__DESKTOP__,
  __DESKTOP_VERSION__: window.__DESKTOP_VERSION__, __DESKTOP_UPDATES__: window.__DESKTOP_UPDATES__,
  __DESKTOP_NOTICES__: window.__DESKTOP_NOTICES__,
  __DEVICE__: window.__DEVICE__ ? window.__DEVICE__.slice(0, 12) + "…" : undefined,
  __MAC__: window.__MAC__ ? "(known)" : undefined,
}, null, 2);

/** @type {[string, number][]} */
const symbols = [["EURUSD", 1.0841], ["GBPUSD", 1.2712], ["USDJPY", 151.32], ["XAUUSD", 2331.4], ["BRENT", 83.12]];
const quotes = document.getElementById("quotes");
for (const [symbol, price] of symbols) {
  const row = document.createElement("tr");
  const change = Math.sin(symbol.length * price) * 0.8;
  row.innerHTML = `<td>${symbol}</td><td class="price">${price.toFixed(4)}</td>` +
    `<td class="price">${(price * 1.0002).toFixed(4)}</td><td class="${change >= 0 ? "up" : "down"}">${change.toFixed(2)}%</td>`;
  quotes.append(row);
}

// Every call goes through here, typed by the shell's kit (sdk/shell.d.ts).
/**
 * @template {import("../../../sdk/shell").CommandName} C
 * @param {C} command
 * @param {import("../../../sdk/shell").CommandArgs<C>} args
 */
async function call(command, args) {
  if (!shell) { answer.textContent = "Not running in the desktop shell."; return; }
  try {
    const value = await shell.invoke(command, args);
    answer.textContent = `${command} answered ${JSON.stringify(value)}`;
  } catch (failure) {
    answer.textContent = `${command} failed: ${failure}`;
  }
}

const input = (id) => /** @type {HTMLInputElement} */ (document.getElementById(id)).value;
const login = () => input("login");
const actions = {
  notice: () => call("show_notice", { title: "Order filled", body: "Bought 10 EURUSD at 1.0843" }),
  fullscreen: () => document.fullscreenElement ? document.exitFullscreen() : document.documentElement.requestFullscreen(),
  save: () => call("save_credentials", { login: login(), password: input("password") }),
  load: () => call("load_credentials", { login: login() }),
  forget: () => call("forget_credentials", { login: login() }),
  csv: () => call("save_export", { name: "Statement 2024-01.csv", content: "Date;Symbol;Profit\n2024-01-02;EURUSD;12.50\n", open: false, reveal: true }),
  html: () => call("save_export", { name: "Statement.html", content: "<html><head><title>Statement</title></head><body><h1>Statement</h1></body></html>", open: true }),
  lost: () => call("connection_lost", {}),
};
for (const button of /** @type {NodeListOf<HTMLButtonElement>} */ (document.querySelectorAll("button[data-call]")))
  button.addEventListener("click", () => actions[button.dataset.call]());

window.addEventListener("load", () => fetch("/loaded", { method: "POST" }).catch(() => {}));
