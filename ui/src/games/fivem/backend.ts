// The FiveM pages' calls: every command through the desktop-only invoker,
// the status poller, and the platform's words in the pages' texts.

import { useCallback, useEffect, useRef, useState } from "react";

import { errorText, invokeDesktopOnly, startPolling, type CommandArgs, type CommandName, type CommandResult } from "../../foundation";
import type { FiveMStatus } from "../../foundation/commands/fivem";

export type { FiveMResource, FiveMSettings, FiveMStatus } from "../../foundation/commands/fivem";

export const STATUS_INTERVAL_MS = 5000;
export const CONSOLE_INTERVAL_MS = 1500;

export function fivem<K extends CommandName>(name: K, args?: CommandArgs<K>): Promise<CommandResult<K>> {
  return (invokeDesktopOnly as (n: K, a?: CommandArgs<K>) => Promise<CommandResult<K>>)(name, args);
}

export { errorText };

/** The status now and every 5 seconds while the page is shown; null when it could not be read. */
export function useFiveMStatus(): { status: FiveMStatus | null; refresh: () => Promise<void> } {
  const [status, setStatus] = useState<FiveMStatus | null>(null);
  const live = useRef(true);
  const refresh = useCallback(
    () =>
      fivem("get_fivem_status").then(
        (s) => {
          if (live.current) setStatus(s);
        },
        () => {
          if (live.current) setStatus(null);
        },
      ),
    [],
  );
  useEffect(() => {
    live.current = true;
    const stop = startPolling(refresh, STATUS_INTERVAL_MS);
    return () => {
      live.current = false;
      stop();
    };
  }, [refresh]);
  return { status, refresh };
}

const WINDOWS_SCANNER = "Microsoft Defender";

/** The page texts that name the platform's scanner and trash. */
export function platformWords(status: FiveMStatus | null) {
  const scanner = status?.scannerName?.trim() || WINDOWS_SCANNER;
  const trash = status?.trashName?.trim() || "Recycle Bin";
  return {
    scanRequired: scanner === WINDOWS_SCANNER ? "Defender scan required." : `${scanner} scan required.`,
    movedToTrash: `Resource moved to ${trash}`,
  };
}
