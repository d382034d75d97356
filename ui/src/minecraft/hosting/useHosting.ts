// The hosting status of the My Modpacks page: which world runs, the status
// line, and the busy flag of a start or stop in flight. It follows the back
// end's "host-status" for as long as the page is shown.

import { useCallback, useEffect, useRef, useState } from "react";

import { errorText } from "../../foundation/errors";
import { useBackendEvent } from "../../foundation/events";
import { useAppMembers } from "../../shell/AppStore";
import type { LibraryInstance } from "../library/library";
import {
  getHostedWorldStatus,
  HOST_STATUS_EVENT,
  type HostedWorldStatus,
  readStatusEvent,
  startHostedWorld,
  stopHostedWorld,
} from "./hosting";

export interface HostingController {
  status: HostedWorldStatus | null;
  line: string;
  busy: boolean;
  start: (instance: LibraryInstance, worldName: string, port: number, maxPlayers: number, memoryGb: number, acceptedEula: boolean) => Promise<void>;
  stop: (instanceId: string) => Promise<void>;
}

export function useHosting(): HostingController {
  const { notify } = useAppMembers("notify");
  const [status, setStatus] = useState<HostedWorldStatus | null>(null);
  const [line, setLine] = useState("");
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const setBusyBoth = (b: boolean) => {
    busyRef.current = b;
    setBusy(b);
  };

  useEffect(() => {
    let live = true;
    getHostedWorldStatus().then(
      (s) => {
        if (live) setStatus(s);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  useBackendEvent(HOST_STATUS_EVENT, (envelope) => {
    const event = readStatusEvent(envelope.payload);
    setLine(event.detail);
    if (event.status !== "stopped") return;
    setStatus(null);
    setBusyBoth(false);
    const clean = event.exitCode === null || event.exitCode === 0;
    notify(clean ? "Kelvo Host stopped" : "Kelvo Host stopped unexpectedly", event.detail, clean ? "info" : "error");
  });

  const start = useCallback<HostingController["start"]>(
    async (instance, worldName, port, maxPlayers, memoryGb, acceptedEula) => {
      if (busyRef.current) return;
      setBusyBoth(true);
      setLine("Preparing a private server on this PC...");
      try {
        const started = await startHostedWorld({
          instanceId: instance.id,
          gameVersion: instance.version,
          loader: instance.loader,
          worldName,
          port,
          maxPlayers,
          memoryGb,
          acceptedEula,
        });
        setStatus(started);
        setLine("The world is running. LAN friends can join now.");
        notify("Kelvo Host is running", `${started?.worldName ?? worldName} is available at ${started?.lanAddress ?? ""}.`, "success");
      } catch (error: unknown) {
        setLine("");
        notify("World hosting failed", errorText(error), "error");
      } finally {
        setBusyBoth(false);
      }
    },
    [notify],
  );

  const stop = useCallback<HostingController["stop"]>(
    async (instanceId) => {
      if (busyRef.current) return;
      setBusyBoth(true);
      try {
        await stopHostedWorld(instanceId);
        // Busy until the "stopped" event (which may already have come).
        if (busyRef.current) setLine("Stopping the hosted world safely...");
      } catch (error: unknown) {
        setBusyBoth(false);
        notify("Kelvo Host could not stop", errorText(error), "error");
      }
    },
    [notify],
  );

  return { status, line, busy, start, stop };
}
