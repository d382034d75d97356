// Discord presence: the options the window pushes and the service's status.

import type { ArgumentMap } from "./arguments";

/** The presence service's status record, `state` then `message`. */
export interface DiscordPresenceStatus {
  state: string;
  message: string;
}

export interface DiscordPresenceResults {
  configure_discord_presence: null;
  get_discord_presence_status: DiscordPresenceStatus;
}

export const DISCORD_PRESENCE_ARGUMENTS = {
  configure_discord_presence: {
    enabled: { kind: "boolean" },
    shareModpackName: { kind: "boolean" },
  },
  get_discord_presence_status: {},
} as const satisfies ArgumentMap<DiscordPresenceResults>;
