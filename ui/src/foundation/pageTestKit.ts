// For the tests of pages that run against the real store with the back end
// played by the mock bridge: events and replies are delivered inside React's
// act(), and settle() lets the promise chains behind them run out.
import { act } from "@testing-library/react";

import type { MockBridge } from "./mockBridge";

export async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 30; i++) await Promise.resolve();
  });
}

/** Sends a back-end event to every listener of its name. */
export function emitEvent(bridge: MockBridge, event: string, payload: unknown): void {
  act(() => bridge.emit(event, payload));
}

/** Answers the latest call of `cmd`, then settles. */
export async function replyLast(bridge: MockBridge, cmd: string, ok: boolean, value: unknown): Promise<void> {
  const call = bridge.lastCall(cmd);
  act(() => bridge.reply(call.id, ok, value));
  await settle();
}
