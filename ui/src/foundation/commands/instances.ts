// The Minecraft instances' commands: folders, installed content and icons.
// Record answers are typed `unknown` here: the Minecraft pages read them
// through their own defensive readers (minecraft/backend.ts).

import type { ArgumentMap } from "./arguments";

export interface InstancesResults {
  create_instance_structure: null;
  list_instance_content: unknown;
  import_instance_content: unknown;
  remove_instance_content: null;
  set_instance_content_enabled: unknown;
  set_instance_icon: string;
  open_instance_folder: null;
  open_instance_content_folder: null;
  open_launcher_data_folder: null;
}

export const INSTANCES_ARGUMENTS = {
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
  open_launcher_data_folder: {},
} as const satisfies ArgumentMap<InstancesResults>;
