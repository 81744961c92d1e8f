// A broker's page in TypeScript: first calls that are right, then calls that are wrong. The
// type check of the kit must accept the first kind and report every line marked "// wrong".
import type { CommandFailure, InstallUpdateFailure, SavedCredentials, UpdateWindowRecord } from "../../../sdk/shell";

export async function page(): Promise<void> {
  const shell = window.__SHELL__;
  if (!shell) return;

  // Right.
  const path: string = await shell.invoke("save_export", { name: "a.csv", content: "x", open: false });
  await shell.invoke("save_export", { name: "b.xlsx", content: "UEsDBA==", open: false, encoding: "base64", reveal: true });
  const saved: SavedCredentials | null = await shell.invoke("load_credentials", { login: "12345" });
  await shell.invoke("load_credentials");
  await shell.invoke("forget_credentials", { login: null });
  await shell.invoke("save_credentials", { login: "12345", password: "secret" });
  const trusted: number = await shell.invoke("remember_access_points", { list: "{\"points\":[]}", signature: "" });
  const points = await shell.invoke("access_points");
  const fastest: number | null = points.points[0].latency_ms;
  await shell.invoke("connection_lost", {});
  await shell.invoke("check_for_update");
  const record: UpdateWindowRecord = await shell.invoke("run_update_check");
  const on: boolean = await shell.currentWindow().isFullscreen();
  await shell.currentWindow().setTheme("light");
  await shell.currentWindow().setTheme(null);
  try {
    await shell.invoke("show_notice", { title: "Order filled", body: "" });
  } catch (e) {
    const failure = e as CommandFailure<"show_notice">;
    if (failure === "a notice needs a title" || failure === "only the broker's own page may ask this application") return;
  }
  const refused: InstallUpdateFailure = "The update could not be installed.\n\ninvalid updater binary format";
  const version: string | undefined = window.__DESKTOP_VERSION__;
  const servers: string[] | undefined = window.__SERVERS__;
  window.__SHELL_MOCK__?.fail("save_credentials", "Couldn't access platform secure storage: locked");
  void [path, saved, trusted, fastest, record, on, refused, version, servers];

  // Wrong.
  await shell.invoke("show_notise", { title: "t", body: "b" }); // wrong: no such command
  await shell.invoke("save_export", { name: "a.csv", content: "x", open: "yes" }); // wrong: open is a boolean
  await shell.invoke("save_export", { name: "a.csv", content: "x" }); // wrong: open is required
  await shell.invoke("save_credentials", { login: 12345, password: "p" }); // wrong: login is text
  await shell.invoke("show_notice", { title: "t" }); // wrong: body is required
  await shell.invoke("save_export", { name: "a.xlsx", content: "x", open: false, encoding: "base32" }); // wrong: only base64
  await shell.invoke("connection_lost", { now: true }); // wrong: takes no arguments
  const size: number = await shell.invoke("save_export", { name: "a.csv", content: "", open: false }); // wrong: answers a path
  const who: string = await shell.invoke("load_credentials"); // wrong: answers a record or null
  await shell.currentWindow().setTheme("blue"); // wrong: dark, light or null
  await shell.currentWindow().setSize("520", 470); // wrong: numbers
  const text: CommandFailure<"show_notice"> = "a notice needs title"; // wrong: not a text show_notice fails with
  window.__SHELL_MOCK__?.fail("show_notice", "the server has no host"); // wrong: not a text show_notice fails with
  window.__DESKTOP__ = false; // wrong: always true
  void [size, who, text];
}
