// `RamSafetyWarning`: the alert under a memory choice when the amount leaves
// too little for the rest of the computer (kit/ramSafety.ts). Nothing shows
// while the installed memory is unknown or the amount is safe.

import { useEffect, useState } from "react";

import { useHostFacts } from "../foundation/host";
import { installedMemoryGb, ramVerdict } from "./ramSafety";

export function RamSafetyWarning({ memoryGb }: { memoryGb: number }) {
  const host = useHostFacts();
  const [installed, setInstalled] = useState<number | null>(null);
  useEffect(() => {
    let live = true;
    void installedMemoryGb().then((gb) => {
      if (live) setInstalled(gb);
    });
    return () => {
      live = false;
    };
  }, []);
  const verdict = installed === null ? null : ramVerdict(installed, memoryGb, host);
  return (
    <div className="kit-ram-warning-slot" aria-live="polite">
      {verdict ? (
        <div role="alert" className={`kit-ram-warning is-${verdict.level}`}>
          <strong>{verdict.heading}</strong>
          <span>{verdict.message}</span>
        </div>
      ) : null}
    </div>
  );
}
