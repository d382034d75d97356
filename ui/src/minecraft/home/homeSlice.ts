// The store's `instances` and `updateInstance`: the home profile in memory
// for the window's life, with the status watcher that follows its game
// whichever page is shown.

import { useCallback, useMemo, useState } from "react";

import { useBackendEvent } from "../../foundation/events";
import type { StoreSlice } from "../../shell/AppStore";
import { LAUNCH_STATUS_EVENT, readLaunchStatus } from "../launch/launchFlow";
import { HOME_PROFILE, type HomeProfile, homeStatusAfterEvent } from "./homeProfile";

declare module "../../shell/AppStore" {
  interface AppStore {
    /** The window's profiles; the first record is the home profile. */
    instances: HomeProfile[];
    /** Merges the patch into the record with that id. */
    updateInstance: (id: string, patch: Partial<HomeProfile>) => void;
  }
}

function useHomeProfiles() {
  const [instances, setInstances] = useState<HomeProfile[]>(() => [{ ...HOME_PROFILE }]);

  const updateInstance = useCallback((id: string, patch: Partial<HomeProfile>) => {
    setInstances((list) => list.map((p) => (p.id === id ? { ...p, ...patch, id: p.id } : p)));
  }, []);

  useBackendEvent(LAUNCH_STATUS_EVENT, (envelope) => {
    const event = readLaunchStatus(envelope.payload);
    if (!event) return;
    setInstances((list) => {
      const next = list.map((p) => homeStatusAfterEvent(p, event));
      return next.every((p, i) => p === list[i]) ? list : next;
    });
  });

  return useMemo(() => ({ instances, updateInstance }), [instances, updateInstance]);
}

/** Pass to `AppStoreProvider`'s slices once. */
export const homeProfileSlice: StoreSlice = () => useHomeProfiles();
