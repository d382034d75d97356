// The title bar's panels (network, downloads, notifications, profile menu):
// at most one is open. Opening one closes the others and pressing its button
// again closes it. Entries that other parts of the window put in the bar
// join the same rule through `useTitleBarPanel`.

import { createContext, useContext } from "react";

export type TitleBarPanel = "network" | "downloads" | "notifications" | "profile";

export interface TitleBarPanels {
  open: TitleBarPanel | null;
  /** Opens `which` (closing the others), or closes it when it is open. */
  toggle: (which: TitleBarPanel) => void;
  /** Closes whichever panel is open. */
  closeAll: () => void;
}

const OUTSIDE_THE_BAR: TitleBarPanels = { open: null, toggle: () => undefined, closeAll: () => undefined };

export const TitleBarPanelContext = createContext<TitleBarPanels>(OUTSIDE_THE_BAR);

export function useTitleBarPanel(): TitleBarPanels {
  return useContext(TitleBarPanelContext);
}
