// What the game pages' tests share: each test starts with empty local
// storage and a fresh mock bridge (its event unlisten answered) and ends
// with the page unmounted and the bridge gone; a page is mounted in the real
// application store, which the test reads through `keep`.
import { cleanup, render } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach } from "vitest";

import { installMockBridge, type MockBridge, removeBridge } from "../../foundation/mockBridge";
import { type AppStore, AppStoreProvider, type StoreSlice, useAppStore } from "../../shell/AppStore";

/** Registers the start and end of every test of the file; `started` receives each test's bridge. */
export function eachPageTest(started: (bridge: MockBridge) => void, ended: () => void = () => undefined): void {
  beforeEach(() => started(startPageTest()));
  afterEach(() => {
    endPageTest();
    ended();
  });
}

export function startPageTest(): MockBridge {
  localStorage.clear();
  const bridge = installMockBridge();
  bridge.answer("plugin:event|unlisten", null);
  return bridge;
}

export function endPageTest(): void {
  cleanup();
  removeBridge();
}

function Keeper({ keep }: { keep: (store: AppStore) => void }) {
  keep(useAppStore());
  return null;
}

export function mountInStore(node: ReactNode, keep: (store: AppStore) => void, slices: readonly StoreSlice[] = []) {
  return render(
    <AppStoreProvider slices={slices}>
      <Keeper keep={keep} />
      {node}
    </AppStoreProvider>,
  );
}

/** The toast titled `title` the store holds, if any. */
export function toastIn(store: AppStore | null, title: string) {
  return store?.toasts.find((t) => t.title === title);
}

/** The fields every stored modpack of a test has: "Pack {id}", no picture, made and changed on 1 January 2026. */
export function packFields(id: string) {
  return { id, name: `Pack ${id}`, iconDataUrl: null, createdAt: "2026-01-01T00:00:00.000Z", updatedAt: "2026-01-01T00:00:00.000Z" };
}
