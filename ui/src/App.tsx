// The root of the window: the one application store around the frame.

import "./styles/index.css";

import { getSettingsStore } from "./settings/settings";
import { AppStoreProvider } from "./shell/AppStore";
import { LauncherShell } from "./shell/LauncherShell";

// Read the settings before the first render, so the motion attribute is on
// the document before anything animates.
getSettingsStore();

export function App() {
  return (
    <AppStoreProvider>
      <LauncherShell />
    </AppStoreProvider>
  );
}
