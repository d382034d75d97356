// The root of the window: the one application store around the frame.

import "./styles/index.css";

import { homeProfileSlice } from "./minecraft";
import { microsoftAccountSlice } from "./minecraft/account/accountSlice";
import { getSettingsStore } from "./settings/settings";
import { AppStoreProvider } from "./shell/AppStore";
import { LauncherShell } from "./shell/LauncherShell";

// Read the settings before the first render, so the motion attribute is on
// the document before anything animates.
getSettingsStore();

// The store's slices, in a fixed order for the window's life.
const STORE_SLICES = [microsoftAccountSlice, homeProfileSlice];

export function App() {
  return (
    <AppStoreProvider slices={STORE_SLICES}>
      <LauncherShell />
    </AppStoreProvider>
  );
}
