// The in-game client bridge's commands: the window declares itself ready for
// the client mod's forwarded requests and delivers its answers; the client
// mod's eleven switches of the managed profile are read and saved.

import type { ArgumentMap } from "./arguments";

/** The client mod's switches, in the order of the file and of the answer. */
export interface KelvoClientSettings {
  coordinates: boolean;
  fpsCounter: boolean;
  clock: boolean;
  sprintStatus: boolean;
  direction: boolean;
  minimap: boolean;
  worldMap: boolean;
  zoom: boolean;
  betterF3: boolean;
  appleSkin: boolean;
  dynamicLights: boolean;
}

export interface ClientBridgeResults {
  complete_client_bridge_request: null;
  client_bridge_ready: null;
  get_kelvo_client_settings: unknown;
  set_kelvo_client_settings: null;
}

export const CLIENT_BRIDGE_ARGUMENTS = {
  complete_client_bridge_request: { id: { kind: "string" }, response: { kind: "any" } },
  client_bridge_ready: { ready: { kind: "boolean" } },
  get_kelvo_client_settings: { instanceId: { kind: "string" } },
  set_kelvo_client_settings: { instanceId: { kind: "string" }, settings: { kind: "any" } },
} as const satisfies ArgumentMap<ClientBridgeResults>;
