// The Kelvo Client mod's eleven switches of the managed profile, as the
// settings page reads and saves them through the back end.

import { desktopOrRefuse, invokeCommand, type KelvoClientSettings } from "../../foundation";
import { MANAGED_PROFILE_ID } from "../library/library";

export type ClientSwitchKey = keyof KelvoClientSettings;

export const CLIENT_SETTINGS_NATIVE_ONLY = "Kelvo Client settings are available in the native launcher.";

/** The switches in the file's order, with the words the page shows. */
export const CLIENT_SWITCHES: readonly { key: ClientSwitchKey; title: string; description: string }[] = [
  { key: "coordinates", title: "Coordinates", description: "Your current position on screen." },
  { key: "fpsCounter", title: "FPS counter", description: "The current frame rate on screen." },
  { key: "clock", title: "Clock", description: "The local time on screen." },
  { key: "sprintStatus", title: "Sprint status", description: "A mark while you sprint." },
  { key: "direction", title: "Direction", description: "The direction you are facing." },
  { key: "minimap", title: "Minimap", description: "A small map of your surroundings." },
  { key: "worldMap", title: "World map", description: "A full map of the places you explored." },
  { key: "zoom", title: "Zoom", description: "Zoom in on what you look at." },
  { key: "betterF3", title: "Better F3", description: "A clearer debug screen." },
  { key: "appleSkin", title: "AppleSkin", description: "Food and saturation values in the hunger bar." },
  { key: "dynamicLights", title: "Dynamic lights", description: "Light from torches and lanterns you hold." },
];

export const ALL_OFF: Readonly<KelvoClientSettings> = Object.freeze({
  coordinates: false,
  fpsCounter: false,
  clock: false,
  sprintStatus: false,
  direction: false,
  minimap: false,
  worldMap: false,
  zoom: false,
  betterF3: false,
  appleSkin: false,
  dynamicLights: false,
});

/** The back end's answer, defensively: a member that is not `true` is off. */
export function readClientSettings(value: unknown): KelvoClientSettings {
  const out: KelvoClientSettings = { ...ALL_OFF };
  if (typeof value !== "object" || value === null) return out;
  const v = value as Record<string, unknown>;
  for (const { key } of CLIENT_SWITCHES) out[key] = v[key] === true;
  return out;
}

export function getKelvoClientSettings(): Promise<KelvoClientSettings> {
  return desktopOrRefuse(CLIENT_SETTINGS_NATIVE_ONLY, async () =>
    readClientSettings(await invokeCommand("get_kelvo_client_settings", { instanceId: MANAGED_PROFILE_ID })),
  );
}

export function setKelvoClientSettings(settings: KelvoClientSettings): Promise<null> {
  return desktopOrRefuse(CLIENT_SETTINGS_NATIVE_ONLY, () =>
    invokeCommand("set_kelvo_client_settings", { instanceId: MANAGED_PROFILE_ID, settings: { ...settings } }),
  );
}
