// The one typed map of every back-end command the UI calls: its camelCase
// arguments and its answer. Pages call commands only through this map, and a
// test of the build compares `COMMAND_ARGUMENTS` with the program's command
// table (`kelvo-launcher commands`).

/** The JSON kind of one argument, as the command table prints it. */
export type ArgumentKind = "string" | "boolean" | "number" | "object" | "array" | "any" | "channel";

export interface ArgumentSpec {
  kind: ArgumentKind;
  optional?: true;
}

/** `SystemMemoryInfo`, in this member order. */
export interface SystemMemoryInfo {
  totalMemoryBytes: number;
  totalMemoryGb: number;
}

/** What `begin_microsoft_login` answers: the sign-in to complete, and until when (ms since epoch). */
export interface MicrosoftLoginTicket {
  requestId: string;
  expiresAt: number;
}

/** `PublicAccount`: the Microsoft account the window shows; never a token. */
export interface PublicAccount {
  id: string;
  username: string;
  skinPath?: string | null;
  ownsJava?: boolean;
  sessionState: "active" | "expired";
}

type NoArguments = Record<string, never>;

/** Command name → its arguments object and its answer. */
export interface CommandMap {
  begin_microsoft_login: { args: NoArguments; result: MicrosoftLoginTicket };
  complete_microsoft_login: { args: { requestId: string }; result: PublicAccount };
  get_active_account: { args: NoArguments; result: PublicAccount | null };
  sign_out: { args: NoArguments; result: null };
  get_system_memory_info: { args: NoArguments; result: SystemMemoryInfo };
  open_hosting_tunnel_setup: { args: NoArguments; result: null };
  open_launcher_downloads: { args: NoArguments; result: null };
}

export type CommandName = keyof CommandMap;
export type CommandArgs<K extends CommandName> = CommandMap[K]["args"];
export type CommandResult<K extends CommandName> = CommandMap[K]["result"];

/** The same map at run time: every command's argument keys and kinds. */
export const COMMAND_ARGUMENTS = {
  begin_microsoft_login: {},
  complete_microsoft_login: { requestId: { kind: "string" } },
  get_active_account: {},
  sign_out: {},
  get_system_memory_info: {},
  open_hosting_tunnel_setup: {},
  open_launcher_downloads: {},
} as const satisfies { [K in CommandName]: { [A in keyof CommandArgs<K>]-?: ArgumentSpec } };

export const COMMAND_NAMES = Object.keys(COMMAND_ARGUMENTS).sort() as CommandName[];
