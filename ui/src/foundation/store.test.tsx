// @vitest-environment jsdom
import { act, render } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { combineStores, createStore, shallowEqual, useStore } from "./store";

describe("small stores", () => {
  it("tell their listeners only of a real change, and stop telling one that left", () => {
    const store = createStore({ n: 0 });
    let heard = 0;
    const stop = store.subscribe(() => (heard += 1));
    store.set(store.get());
    store.update((v) => ({ n: v.n + 1 }));
    stop();
    store.update((v) => ({ n: v.n + 1 }));
    expect([heard, store.get().n]).toEqual([1, 2]);
  });

  it("combine into one value that keeps its identity until a part changes", () => {
    const a = createStore(1);
    const b = createStore("x");
    const both = combineStores([a, b] as const, (n, s) => ({ n, s }));
    const first = both.get();
    expect(both.get()).toBe(first);
    let heard = 0;
    both.subscribe(() => (heard += 1));
    b.set("y");
    expect(both.get()).toEqual({ n: 1, s: "y" });
    expect(heard).toBe(1);
  });

  it("re-render a screen only when its selection changes, even when the selector builds a new object", () => {
    const store = createStore({ page: "home", progress: 0 });
    let renders = 0;
    let seen: { page: string } | null = null;
    function Screen() {
      seen = useStore(store, (v) => ({ page: v.page }), shallowEqual);
      renders += 1;
      return null;
    }
    render(<Screen />);
    for (let i = 1; i <= 5; i++) act(() => store.update((v) => ({ ...v, progress: i })));
    expect(renders).toBe(1);
    act(() => store.update((v) => ({ ...v, page: "mods" })));
    expect([renders, seen]).toEqual([2, { page: "mods" }]);
  });
});
