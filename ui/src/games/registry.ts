// The games of the window as they register themselves at start-up: the pages
// each draws itself, the layers it keeps for the window's life (watchers,
// notices) and the store slices it adds. The shell finds all of them here
// and imports no game; the root imports every game's registration once
// (games/index.ts) before the first render.

import type { ComponentType } from "react";

import type { SettingsTab } from "../shell/SettingsPage";

import type { StoreSlice } from "../shell/AppStore";
import type { GameKey, PageId } from "../shell/games";

export interface GameRegistration {
  game: GameKey;
  /** The pages the game draws itself; the others show the shell's page frame. */
  pages?: Partial<Record<PageId, ComponentType>>;
  /** Components rendered in the window for its whole life, in this order. */
  layers?: readonly ComponentType[];
  /** Members the game adds to the application store, in this order. */
  slices?: readonly StoreSlice[];
  /** Groups of the settings page shown while the game is active, in this order. */
  settingsGroups?: readonly ComponentType[];
  /** Tabs the game adds to its settings page after the page's own, in this order. */
  settingsTabs?: readonly GameSettingsTab[];
}

/**
 * A tab of a game's settings page that is offered only while its gate says
 * so (an account the backend lets moderate, say). The gate is rendered while
 * the page shows and reports each change; the panel reports when it finds
 * the tab is no longer for this account.
 */
export interface GameSettingsTab extends Omit<SettingsTab, "id"> {
  id: string;
  Gate: ComponentType<{ onOffered: (offered: boolean) => void }>;
  Panel: ComponentType<{ onRefused: () => void }>;
}

const registrations: GameRegistration[] = [];

/** Registers a game; a second registration of the same game replaces the first in its place. */
export function registerGame(registration: GameRegistration): void {
  const at = registrations.findIndex((r) => r.game === registration.game);
  if (at >= 0) registrations[at] = registration;
  else registrations.push(registration);
}

/** The page a game registered for `page`, if any. */
export function registeredPage(game: GameKey, page: PageId): ComponentType | undefined {
  return registrations.find((r) => r.game === game)?.pages?.[page];
}

/** A part of the window that belongs to no game (the social pages): layers and slices only. */
export interface FeatureRegistration {
  name: string;
  layers?: readonly ComponentType[];
  slices?: readonly StoreSlice[];
  /** Entries of the title bar, left of the window buttons, in this order. */
  titleBar?: readonly ComponentType[];
}

const features: FeatureRegistration[] = [];

/** Registers a feature; a second registration of the same name replaces the first in its place. */
export function registerFeature(registration: FeatureRegistration): void {
  const at = features.findIndex((f) => f.name === registration.name);
  if (at >= 0) features[at] = registration;
  else features.push(registration);
}

/** The features' title-bar entries, in registration order. */
export function titleBarEntries(): ComponentType[] {
  return features.flatMap((f) => f.titleBar ?? []);
}

/** Every game's window layers, in registration order, then the features'. */
export function windowLayers(): ComponentType[] {
  return [...registrations.flatMap((r) => r.layers ?? []), ...features.flatMap((f) => f.layers ?? [])];
}

/** Every game's store slices, in registration order, then the features'. */
export function storeSlices(): StoreSlice[] {
  return [...registrations.flatMap((r) => r.slices ?? []), ...features.flatMap((f) => f.slices ?? [])];
}

/** The settings tabs `game` registered. */
export function gameSettingsTabs(game: GameKey): GameSettingsTab[] {
  return [...(registrations.find((r) => r.game === game)?.settingsTabs ?? [])];
}

/** The settings groups `game` registered. */
export function settingsGroups(game: GameKey): ComponentType[] {
  return [...(registrations.find((r) => r.game === game)?.settingsGroups ?? [])];
}
