// @vitest-environment jsdom
import { render, renderHook } from "@testing-library/react";
import { StrictMode, useEffect } from "react";
import { describe, expect, it } from "vitest";

import { type RequestCounter, useRequestCounter } from "./polling";

describe("a screen's request counter", () => {
  it("lets the latest request write until the screen goes", () => {
    const { result, unmount } = renderHook(() => useRequestCounter());
    const first = result.current.next();
    const second = result.current.next();
    expect([result.current.isLatest(first), result.current.isLatest(second)]).toEqual([false, true]);
    unmount();
    expect(result.current.isLatest(second)).toBe(false);
  });

  it("drops a request of the first mount when StrictMode mounts the screen again", () => {
    const started: Array<{ counter: RequestCounter; n: number }> = [];
    function Screen() {
      const counter = useRequestCounter();
      useEffect(() => {
        started.push({ counter, n: counter.next() });
      }, [counter]);
      return null;
    }
    render(
      <StrictMode>
        <Screen />
      </StrictMode>,
    );
    expect(started).toHaveLength(2);
    expect(started.map(({ counter, n }) => counter.isLatest(n))).toEqual([false, true]);
  });
});
