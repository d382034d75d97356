// The root of the window: the one application store around the frame, with
// the store slices of every registered game.

import "./styles/index.css";
import "./games";

import { storeSlices } from "./games/registry";
import { getSettingsStore } from "./settings/settings";
import { AppStoreProvider } from "./shell/AppStore";
import { LauncherShell } from "./shell/LauncherShell";

// Read the settings before the first render, so the motion attribute is on
// the document before anything animates.
getSettingsStore();

// The store's slices, in a fixed order for the window's life.
const STORE_SLICES = storeSlices();

export function App() {
  return (
    <AppStoreProvider slices={STORE_SLICES}>
      <LauncherShell />
    </AppStoreProvider>
  );
}
