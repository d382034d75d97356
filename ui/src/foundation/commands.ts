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

  // Minecraft instances, launch and diagnostics. Record answers are typed
  // `unknown` here: the Minecraft pages read them through their own
  // defensive readers (minecraft/backend.ts).
  create_instance_structure: { args: { instanceId: string }; result: null };
  list_instance_content: { args: { instanceId: string }; result: unknown };
  import_instance_content: { args: { instanceId: string; section: string; sourcePath: string }; result: unknown };
  remove_instance_content: { args: { instanceId: string; section: string; fileName: string }; result: null };
  set_instance_content_enabled: {
    args: { instanceId: string; section: string; fileName: string; enabled: boolean };
    result: unknown;
  };
  set_instance_icon: { args: { instanceId: string; sourcePath: string }; result: string };
  open_instance_folder: { args: { instanceId: string }; result: null };
  open_instance_content_folder: { args: { instanceId: string; section: string }; result: null };
  list_minecraft_versions: { args: NoArguments; result: unknown };
  launch_instance: {
    args: { instanceId: string; gameVersion: string; loader: string; memoryGb: number; syncSettings?: boolean };
    result: unknown;
  };
  check_instance_compatibility: { args: { instanceId: string; gameVersion: string; loader: string }; result: unknown };
  scan_instance_mods: { args: { instanceId: string }; result: unknown };
  get_minecraft_crash_help: { args: { instanceId: string }; result: unknown };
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
  create_instance_structure: { instanceId: { kind: "string" } },
  list_instance_content: { instanceId: { kind: "string" } },
  import_instance_content: { instanceId: { kind: "string" }, section: { kind: "string" }, sourcePath: { kind: "string" } },
  remove_instance_content: { instanceId: { kind: "string" }, section: { kind: "string" }, fileName: { kind: "string" } },
  set_instance_content_enabled: {
    instanceId: { kind: "string" },
    section: { kind: "string" },
    fileName: { kind: "string" },
    enabled: { kind: "boolean" },
  },
  set_instance_icon: { instanceId: { kind: "string" }, sourcePath: { kind: "string" } },
  open_instance_folder: { instanceId: { kind: "string" } },
  open_instance_content_folder: { instanceId: { kind: "string" }, section: { kind: "string" } },
  list_minecraft_versions: {},
  launch_instance: {
    instanceId: { kind: "string" },
    gameVersion: { kind: "string" },
    loader: { kind: "string" },
    memoryGb: { kind: "number" },
    syncSettings: { kind: "boolean", optional: true },
  },
  check_instance_compatibility: { instanceId: { kind: "string" }, gameVersion: { kind: "string" }, loader: { kind: "string" } },
  scan_instance_mods: { instanceId: { kind: "string" } },
  get_minecraft_crash_help: { instanceId: { kind: "string" } },
} as const satisfies { [K in CommandName]: { [A in keyof CommandArgs<K>]-?: ArgumentSpec } };

export const COMMAND_NAMES = Object.keys(COMMAND_ARGUMENTS).sort() as CommandName[];
