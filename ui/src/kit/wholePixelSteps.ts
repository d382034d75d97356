// A marquee that moves in whole-pixel steps. The window paints without a
// GPU, so every frame in which a track moves is a software paint of all it
// covers; a slow strip that moves a fraction of a pixel each display frame
// looks the same moving one pixel per step, and paints a third as often.

import { type RefObject, useLayoutEffect } from "react";

/** The steps() timing for a track that travels `travel` CSS pixels, or null for none. */
export function wholePixelTiming(travel: number): string | null {
  const steps = Math.round(travel);
  return steps > 0 ? `steps(${steps}, end)` : null;
}

/**
 * Keeps the animation of `ref`'s element in whole-pixel steps; `travel`
 * gives how far it moves for its width (its keyframes' distance).
 */
export function useWholePixelSteps(ref: RefObject<HTMLElement | null>, travel: (width: number) => number): void {
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const apply = () => {
      const timing = wholePixelTiming(travel(el.scrollWidth || el.getBoundingClientRect().width));
      if (timing) el.style.animationTimingFunction = timing;
    };
    apply();
    const observer = typeof ResizeObserver === "undefined" ? undefined : new ResizeObserver(apply);
    observer?.observe(el);
    return () => observer?.disconnect();
  }, [ref, travel]);
}
