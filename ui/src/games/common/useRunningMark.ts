// Whether a game started from its home page is running: set at once by the
// page's launch, then kept by the back end's "launch-status" events of that
// game (running or preparing) for as long as the page is shown.

import { useState } from "react";

import { useBackendEvent } from "../../foundation";

interface LaunchStatus {
  instanceId?: unknown;
  status?: unknown;
}

export function useRunningMark(instanceId: string) {
  const [running, setRunning] = useState(false);
  useBackendEvent<LaunchStatus>("launch-status", ({ payload }) => {
    if (payload?.instanceId !== instanceId) return;
    setRunning(payload.status === "running" || payload.status === "preparing");
  });
  return [running, setRunning] as const;
}
