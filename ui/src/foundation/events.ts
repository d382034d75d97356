// Back-end events and the one listening pattern every screen follows, so no
// handler outlives its screen and none runs for a screen that has gone.

import { useEffect, useRef } from "react";

import { clientFor, type EventEnvelope } from "./client";
import { desktopOnlyError, isDesktopApp } from "./desktop";
import { bridgeObject } from "./transport";

export type { EventEnvelope } from "./client";
export type Unlisten = () => Promise<void>;

/** Listens to one back-end event; the handler receives the envelope. */
export function listenEvent<T = unknown>(name: string, handler: (envelope: EventEnvelope<T>) => void): Promise<Unlisten> {
  const bridge = bridgeObject();
  if (!bridge) return Promise.reject(desktopOnlyError());
  return clientFor(bridge).listen(name, handler as (envelope: EventEnvelope) => void);
}

/**
 * The listening pattern for the life of a screen: starts listening (only
 * inside the desktop app) and answers the screen's disposer. A registration
 * that completes after the screen has gone is undone at once; the handler
 * does nothing once the screen has gone; a failed registration is ignored.
 */
export function listenWhileLive<T = unknown>(name: string, handler: (envelope: EventEnvelope<T>) => void): () => void {
  let live = true;
  let unlisten: Unlisten | null = null;
  if (!isDesktopApp()) {
    return () => {
      live = false;
    };
  }
  listenEvent<T>(name, (envelope) => {
    if (live) handler(envelope);
  }).then(
    (u) => {
      if (live) unlisten = u;
      else void u().catch(() => undefined);
    },
    () => undefined,
  );
  return () => {
    live = false;
    if (unlisten) {
      const u = unlisten;
      unlisten = null;
      void u().catch(() => undefined);
    }
  };
}

/** The listening pattern as a React hook; the latest handler is always used. */
export function useBackendEvent<T = unknown>(name: string, handler: (envelope: EventEnvelope<T>) => void, enabled = true): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!enabled) return undefined;
    return listenWhileLive<T>(name, (envelope) => latest.current(envelope));
  }, [name, enabled]);
}
