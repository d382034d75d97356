// The root of the window: the one application store around the frame.

import "./styles/index.css";

import { AppStoreProvider } from "./shell/AppStore";
import { LauncherShell } from "./shell/LauncherShell";

export function App() {
  return (
    <AppStoreProvider>
      <LauncherShell />
    </AppStoreProvider>
  );
}
