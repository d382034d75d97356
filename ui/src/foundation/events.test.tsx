// @vitest-environment jsdom
import { render } from "@testing-library/react";
import { afterEach, beforeEach, expect, it } from "vitest";

import { useBackendEvent } from "./events";
import { flush, installMockBridge, removeBridge, type MockBridge } from "./mockBridge";

let bridge: MockBridge;
beforeEach(() => {
  bridge = installMockBridge();
  bridge.answer("plugin:event|unlisten", null);
});
afterEach(() => removeBridge());

function Watcher({ onPayload }: { onPayload: (p: unknown) => void }) {
  useBackendEvent("launch-status", (e) => onPayload(e.payload));
  return null;
}

it("a screen hears its events while mounted and leaves no registration behind", async () => {
  const seen: unknown[] = [];
  const view = render(<Watcher onPayload={(p) => seen.push(p)} />);
  await flush();
  const listens = bridge.calls("plugin:event|listen");
  // StrictMode is not used here: one mount, one registration.
  expect(listens).toHaveLength(1);
  bridge.event(100, "launch-status", { state: "running" });
  view.unmount();
  await flush();
  bridge.event(100, "launch-status", { state: "exited" });
  expect(seen).toEqual([{ state: "running" }]);
  expect(bridge.calls("plugin:event|unlisten")).toHaveLength(1);
});
