// Types of the Kestia Lumetra desktop shell's page bridge, `window.__SHELL__`, and of the page
// globals the shell sets before a page's own scripts run.
//
// Use from TypeScript:   /// <reference path="path/to/sdk/shell.d.ts" />  (or list it in
//                        tsconfig "files"), and `import type { ... } from "path/to/sdk/shell"`.
// Use from JavaScript:   the same file in a jsconfig/tsconfig with "checkJs", and JSDoc types
//                        such as  /** @type {import("path/to/sdk/shell").ExportFailure} */.
//
// Every call answers through a Promise. A failed call rejects with one text, a plain string,
// passed on unchanged; the types below name those texts so that a page can compare against them.
// TypeScript cannot type a Promise's rejection, so `CommandFailure<"save_export">` and its kin
// are there to be used in a `catch`:  catch (e) { const failure = e as CommandFailure<"save_export">; }

// ---------------------------------------------------------------------------------------------
// Answers and records

/** Saved sign-in credentials, as `load_credentials` answers them. */
export interface SavedCredentials {
  login: string;
  password: string;
}

/** One trusted server, as `access_points` reports it. */
export interface MeasuredAccessPoint {
  name: string;
  /** The server's origin: scheme, "://", host and a non-default port; no path, no slash. */
  url: string;
  region: string | null;
  /** Time to connect in whole milliseconds; null when the server did not answer. */
  latency_ms: number | null;
  /** True for the server of the calling page's own origin. */
  here: boolean;
}

/** The answer of `access_points`: every trusted server, the configured one first. */
export interface MeasuredAccessPoints {
  points: MeasuredAccessPoint[];
}

/** What the update window shows first. */
export type UpdateState = "offer" | "checking" | "current" | "unreachable";

/** The update-window record: `window.__UPDATE__` in the update page, and the answer of `run_update_check`. */
export interface UpdateWindowRecord {
  name: string;
  product: "trader" | "manager";
  state: UpdateState;
  current: string;
  version: string;
  /** "5 March 2026" for an offer with a publication date, else null. */
  date: string | null;
  publisher: string | null;
  /** Host, and ":port" when the address names a port; null without a host. */
  server: string | null;
  notes: string | null;
  /** For "unreachable": a `CheckSentence`, a blank line, then the failure's own text. */
  error: `${CheckSentence}\n\n${string}` | null;
  theme: "light" | "dark";
  width: number;
  /** "data:image/png;base64,..." */
  logo: string;
}

/** Installation progress, handed to `window.updateProgress` in the update page. */
export type UpdateProgress =
  | { stage: "download"; received: number; total: number | null }
  | { stage: "verify" }
  | { stage: "install" };

// ---------------------------------------------------------------------------------------------
// Failure texts

/** Any text the platform itself produced (a system error, a library's description). */
export type SystemText = string & {};

/** A call no permission set admits, or a name that is no command: the command did not run. */
export type AclFailure<Name extends string = string> = `Command ${Name} not allowed by ACL`;

/** A required argument is missing. */
export type MissingKeyFailure<
  Name extends string = string,
  Key extends string = string,
> = `command ${Name} missing required key ${Key}`;

/** An argument of the wrong type; the description reads like "invalid type: integer `5`, expected a string". */
export type InvalidArgsFailure<
  Name extends string = string,
  Key extends string = string,
> = `invalid args \`${Key}\` for command \`${Name}\`: ${string}`;

/** The arguments as a whole could not be read: not JSON, text that is not valid Unicode (a lone
 * surrogate), or longer than any command accepts (refused before it leaves the page). */
export type ArgumentTextFailure<Name extends string = string> =
  | `the arguments of command ${Name} are not JSON`
  | `the arguments of command ${Name} are not valid text`
  | `the arguments of command ${Name} are larger than any command accepts`;

/** Failures of the page side of the bridge itself. */
export type BridgeFailure =
  | `the arguments cannot be sent: ${string}`
  | "the shell answered something unreadable";

/** The page is not on one of the broker's trusted servers. */
export type CallerFailure = "only the broker's own page may ask this application";

export type NoticeFailure = "a notice needs a title";

export type CredentialsTooLong =
  "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";

export type CredentialsFailure =
  | "the server has no host"
  | `Couldn't access platform secure storage: ${string}`
  | `Platform secure storage failure: ${string}`
  | CredentialsTooLong
  | `Attribute '${string}' is longer than platform limit of ${number} chars`
  | "Attribute target is invalid: cannot be empty"
  | "Data is not UTF-8 encoded";

/** The base64 decoder's descriptions after "the workbook is not base64: ". */
export type Base64Description =
  | `Invalid symbol ${number}, offset ${number}.`
  | `Invalid input length: ${number}`
  | `Invalid last symbol ${number}, offset ${number}.`
  | "Invalid padding";

export type ExportFailure =
  | "the export is larger than this application saves"
  | `"${string}" is not a statement export's name`
  | `${string} cannot be sent that way`
  | `the workbook is not base64: ${Base64Description}`
  | "the workbook is not a zip archive"
  | "this machine has neither a Documents nor a Downloads folder"
  /** "{folder}: {system error}" of the last folder tried, or opening an HTML export failed. */
  | SystemText;

export type RememberAccessPointsFailure =
  | "this build carries no update key"
  | `not base64: ${string}`
  | `not text: ${string}`
  | `the key: ${string}`
  | `the signature: ${string}`
  | `the signature does not match: ${string}`
  | `the list is not JSON of its shape: ${string}`
  | "the list names more than 32 points"
  | `point ${number}: a name is 1 to 40 characters`
  | `point ${number}: ${string} is not an https origin`
  /** The folder or a file could not be written: the system's description. */
  | SystemText;

export type ConnectionLostFailure = "the window that asked is closed" | SystemText;

/** The sentence above the details in a failed manual check's `error`. */
export type CheckSentence =
  | "Your broker's server has published no update for this application."
  | "Your broker's server could not be reached. Check that you are online, then try again."
  | "Updates are taken only over https, and this server is not."
  | "Your broker's server could not be asked.";

export type RunUpdateCheckFailure = "Only the update window may ask for an update." | SystemText;

/** The sentence above the details of a failed installation. */
export type InstallSentence =
  | "The download is not signed by your broker, so it was not installed."
  | "The download could not be finished. Check that you are online, then try again."
  | "The installer could not be started on this computer."
  | "The update could not be installed.";

export type InstallUpdateFailure =
  | "Only the update window may install an update."
  | "An update is already being installed."
  | "There is no update to install."
  | `${InstallSentence}\n\n${string}`;

export type WindowFailure =
  | "the window is closed"
  | "the window is on no screen"
  | "the window shows no page yet"
  | "a window needs a width and a height"
  | "a window cannot be that large"
  | `unknown theme ${string}; use "dark", "light" or null`;

// ---------------------------------------------------------------------------------------------
// Commands

/** A command that takes no arguments: pass nothing or `{}`. */
export type NoArguments = Record<string, never>;

/**
 * Every name `invoke` accepts: its argument object, its answer, and the failures of its own
 * (besides the ACL, argument and bridge failures every call can meet).
 */
export interface ShellCommands {
  /** Show a desktop notice. Title: control characters removed, at most 120 characters, must not end up empty; body: at most 500, line feeds kept. */
  show_notice: { args: { title: string; body: string }; answer: null; failure: CallerFailure | NoticeFailure };
  /** The saved record of the given login (digits only, up to 18), or of the last saved login. */
  load_credentials: {
    args: { login?: string | null };
    answer: SavedCredentials | null;
    failure: CallerFailure | CredentialsFailure;
  };
  save_credentials: {
    args: { login: string; password: string };
    answer: null;
    failure: CallerFailure | CredentialsFailure;
  };
  forget_credentials: {
    args: { login?: string | null };
    answer: null;
    failure: CallerFailure | CredentialsFailure;
  };
  /**
   * Save a statement export (at most 16 MiB of content); answers the full path of the saved file.
   * Names keep letters, digits, "-", "." and "_", end in .csv, .xlsx or .html, at most 120 characters.
   * A workbook (.xlsx) is sent as base64 with `encoding: "base64"`; CSV and HTML take no encoding.
   */
  save_export: {
    args: {
      name: string;
      content: string;
      /** Open an HTML export in its default program. */
      open: boolean;
      encoding?: "base64" | null;
      /** Show a CSV or workbook export selected in the file manager. */
      reveal?: boolean | null;
    };
    answer: string;
    failure: CallerFailure | ExportFailure;
  };
  /** Report a lost connection: the shell checks the page's server and may open another trusted one. */
  connection_lost: { args: NoArguments; answer: null; failure: CallerFailure | ConnectionLostFailure };
  /** Every trusted server with its measured latency (takes up to about 3.4 s). */
  access_points: { args: NoArguments; answer: MeasuredAccessPoints; failure: CallerFailure | SystemText };
  /**
   * Hand over a signed list of access points: `list` is the JSON text
   * {"points": [{"name", "url", "region"?}, ...]}, `signature` the base64 of its minisign signature file.
   * Answers how many servers are trusted afterwards.
   */
  remember_access_points: {
    args: { list: string; signature: string };
    answer: number;
    failure: CallerFailure | RememberAccessPointsFailure;
  };
  /** Open the update window, which then asks the broker's server for a newer version. */
  check_for_update: { args: NoArguments; answer: null; failure: CallerFailure };
  /** Update window only. */
  run_update_check: { args: NoArguments; answer: UpdateWindowRecord; failure: RunUpdateCheckFailure };
  /** Update window only. Never answers on success: the shell exits for the installer. */
  install_update: { args: NoArguments; answer: never; failure: InstallUpdateFailure };

  // Window operations, also reachable through `currentWindow()`.
  is_fullscreen: { args: NoArguments; answer: boolean; failure: WindowFailure };
  set_fullscreen: { args: { fullscreen: boolean }; answer: null; failure: WindowFailure };
  set_theme: { args: { theme?: "dark" | "light" | null }; answer: null; failure: WindowFailure };
  center: { args: NoArguments; answer: null; failure: WindowFailure };
  close: { args: NoArguments; answer: null; failure: WindowFailure };
  set_focus: { args: NoArguments; answer: null; failure: WindowFailure };
  set_size: { args: { width: number; height: number }; answer: null; failure: WindowFailure };
  show: { args: NoArguments; answer: null; failure: WindowFailure };
}

export type CommandName = keyof ShellCommands;
export type CommandArgs<C extends CommandName> = ShellCommands[C]["args"];
export type CommandAnswer<C extends CommandName> = ShellCommands[C]["answer"];

/** Every text a call of `C` can reject with. */
export type CommandFailure<C extends CommandName> =
  | ShellCommands[C]["failure"]
  | AclFailure<C>
  | MissingKeyFailure<C>
  | InvalidArgsFailure<C>
  | ArgumentTextFailure<C>
  | BridgeFailure;

/** The calling window, as `currentWindow()` gives it. */
export interface ShellWindow {
  /** "main", "extra-0", ... or "update". */
  readonly label: "main" | "update" | `extra-${string}`;
  isFullscreen(): Promise<boolean>;
  setFullscreen(on: boolean): Promise<null>;
  /** "dark", "light", or null / nothing for the desktop's choice. */
  setTheme(theme?: "dark" | "light" | null): Promise<null>;
  // The following are granted to the update window only; elsewhere they reject with
  // "Command {name} not allowed by ACL".
  center(): Promise<null>;
  close(): Promise<null>;
  setFocus(): Promise<null>;
  setSize(width: number, height: number): Promise<null>;
  show(): Promise<null>;
}

export interface ShellBridge {
  invoke(command: "show_notice", args: { title: string; body: string }): Promise<null>;
  invoke(command: "load_credentials", args?: { login?: string | null }): Promise<SavedCredentials | null>;
  invoke(command: "save_credentials", args: { login: string; password: string }): Promise<null>;
  invoke(command: "forget_credentials", args?: { login?: string | null }): Promise<null>;
  invoke(command: "save_export", args: CommandArgs<"save_export">): Promise<string>;
  invoke(command: "connection_lost", args?: NoArguments): Promise<null>;
  invoke(command: "access_points", args?: NoArguments): Promise<MeasuredAccessPoints>;
  invoke(command: "remember_access_points", args: { list: string; signature: string }): Promise<number>;
  invoke(command: "check_for_update", args?: NoArguments): Promise<null>;
  invoke(command: "run_update_check", args?: NoArguments): Promise<UpdateWindowRecord>;
  invoke(command: "install_update", args?: NoArguments): Promise<never>;
  invoke(command: "is_fullscreen", args?: NoArguments): Promise<boolean>;
  invoke(command: "set_fullscreen", args: { fullscreen: boolean }): Promise<null>;
  invoke(command: "set_theme", args?: { theme?: "dark" | "light" | null }): Promise<null>;
  invoke(command: "center" | "close" | "set_focus" | "show", args?: NoArguments): Promise<null>;
  invoke(command: "set_size", args: { width: number; height: number }): Promise<null>;
  /** For helpers that pass a command and its arguments along. */
  invoke<C extends CommandName>(command: C, args: CommandArgs<C>): Promise<CommandAnswer<C>>;

  currentWindow(): ShellWindow;
}

// ---------------------------------------------------------------------------------------------
// The mock bridge (shell-mock.js), present only in an ordinary browser

export interface ShellMockOptions {
  /** The window label the mock plays: "main" (default), "extra-0", ... or "update". */
  label?: "main" | "update" | `extra-${string}`;
  /** The folder the answer of `save_export` names (default "/home/trader/Documents/Kestia Lumetra/Statements"). */
  exportFolder?: string;
  /** Page globals to set; missing ones get defaults (`__SERVER__`: the page's origin). */
  globals?: Partial<
    Pick<
      Window,
      "__SERVER__" | "__SERVERS__" | "__DESKTOP_VERSION__" | "__DEVICE__" | "__MAC__"
    >
  >;
}

export interface ShellMockNotice {
  title: string;
  body: string;
}

export interface ShellMockExport {
  name: string;
  path: string;
  bytes: Uint8Array;
}

export interface ShellMock {
  /** Make every later call of `command` fail with `text` (after its arguments were checked); `times` limits how many. */
  fail<C extends CommandName>(command: C, text: CommandFailure<C>, options?: { times?: number }): void;
  /** Answer every later call of `command` with `answer`, or with what `answer(args)` returns or resolves to. */
  respond<C extends CommandName>(
    command: C,
    answer: CommandAnswer<C> | ((args: CommandArgs<C>) => CommandAnswer<C> | Promise<CommandAnswer<C>>),
  ): void;
  /** Forget configured failures and answers (of one command, or all). */
  clear(command?: CommandName): void;
  /** Empty the in-memory credential store, the saved exports and the notices. */
  reset(): void;
  /** The stored credential entries: "last" and one "#{login}" entry per valid login. */
  readonly credentials: ReadonlyMap<string, SavedCredentials>;
  readonly exports: readonly ShellMockExport[];
  readonly notices: readonly ShellMockNotice[];
  /** Every call: command, arguments as sent, and its outcome. */
  readonly calls: readonly { command: string; args: unknown; ok: boolean; value: unknown }[];
}

// ---------------------------------------------------------------------------------------------
// Page globals

declare global {
  interface Window {
    /** The bridge; absent in an ordinary browser (unless shell-mock.js is included) and in frames. */
    readonly __SHELL__?: ShellBridge;
    /** The address the window was opened for. */
    __SERVER__?: string;
    /** The trusted servers' addresses, the configured server first. */
    __SERVERS__?: string[];
    __DESKTOP__?: true;
    /** The shell's version, e.g. "0.1.20". */
    __DESKTOP_VERSION__?: string;
    __DESKTOP_UPDATES__?: true;
    __DESKTOP_NOTICES__?: true;
    /** A 64-character hex identity of this machine; absent when unknown. */
    __DEVICE__?: string;
    /** A network adapter's address, "aa:bb:cc:dd:ee:ff"; absent when unknown. */
    __MAC__?: string;
    /** The update page only. */
    __UPDATE__?: UpdateWindowRecord;
    /** Defined by the update page; the shell calls it with installation progress. */
    updateProgress?: (progress: UpdateProgress) => void;
    /** The mock's controls; present only where shell-mock.js installed itself. */
    readonly __SHELL_MOCK__?: ShellMock;
    /** Options the mock reads when it installs itself; set before including shell-mock.js. */
    __SHELL_MOCK_OPTIONS__?: ShellMockOptions;
  }
}
