// Guards for screens that poll or await: an in-flight flag so a new round is
// skipped while one runs, and a request counter whose latest value alone may
// write a result.

import { useEffect, useState } from "react";

export interface RequestCounter {
  /** Starts a request; its number. */
  next(): number;
  /** True while `n` is the latest request and the screen is live. */
  isLatest(n: number): boolean;
  /** The screen has gone: no request is latest any more. */
  retire(): void;
}

export function createRequestCounter(): RequestCounter {
  let latest = 0;
  let retired = false;
  return {
    next: () => ++latest,
    isLatest: (n) => !retired && n === latest,
    retire: () => {
      retired = true;
    },
  };
}

/**
 * A request counter for the life of a screen: a request started before the
 * screen went is no longer latest, nor one started before the screen came
 * back (React mounts twice in development's StrictMode). Call it before the
 * effects that start requests.
 */
export function useRequestCounter(): RequestCounter {
  const [counter] = useState(() => {
    let latest = 0;
    let live = true;
    return {
      next: () => ++latest,
      isLatest: (n: number) => live && n === latest,
      retire: () => {
        live = false;
      },
      revive: () => {
        latest += 1;
        live = true;
      },
    };
  });
  useEffect(() => {
    counter.revive();
    return () => counter.retire();
  }, [counter]);
  return counter;
}

/**
 * One interval timer per screen: runs `round` every `intervalMs`, skipping
 * a tick while the previous round is still in flight. Answers the stop.
 */
export function startPolling(round: () => Promise<unknown>, intervalMs: number, runNow = true): () => void {
  let inFlight = false;
  let stopped = false;
  const tick = () => {
    if (stopped || inFlight) return;
    inFlight = true;
    round()
      .catch(() => undefined)
      .finally(() => {
        inFlight = false;
      });
  };
  const timer = setInterval(tick, intervalMs);
  if (runNow) tick();
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}
