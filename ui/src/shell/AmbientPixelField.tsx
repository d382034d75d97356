// A canvas behind the whole shell: a grid of faint white squares whose
// opacity drifts in soft bands, with a ripple around the pointer and a push
// from the mouse wheel. Purely decorative, so it costs little: while a
// ripple or a push moves it draws at most one frame per 32 ms, while only
// the slow bands drift two frames a second, and nothing at all while the
// window is hidden, not focused or resting (shell/windowActivity.ts).

import { useEffect, useRef } from "react";

import { useLauncherSettings } from "../settings/settings";
import { ACTIVITY_EVENT, windowActivity, windowIsShown } from "./windowActivity";

const FRAME_INTERVAL_MS = 32;
/** Between frames when only the bands and the shimmer drift. */
export const IDLE_FRAME_INTERVAL_MS = 500;
const MAX_DPR = 1.5;
const MIN_ALPHA = 0.012;
const MAX_ALPHA = 0.6;
/** Opacity levels the squares are drawn in (steps of 1/100). */
const ALPHA_STEPS = 100;
const RIPPLE_DECAY = 0.975;
const WHEEL_GAIN = 0.12;
const WHEEL_LIMIT = 90;
const WHEEL_EASE = 0.16;
const WHEEL_DAMPING = 0.82;

/** The grid pitch: coarser on narrow canvases. */
export function pixelPitch(width: number): number {
  return width < 600 ? 14 : 13;
}

// A fixed pseudo-random value per square, for the shimmer.
function hash(x: number, y: number): number {
  const s = Math.sin(x * 127.1 + y * 311.7) * 43758.5453;
  return s - Math.floor(s);
}

interface FieldState {
  pointerX: number;
  pointerY: number;
  ripple: number;
  rippleAge: number;
  push: number;
  offset: number;
}

/** The opacity of the square at (x, y) of a w × h field at time t (seconds). */
export function squareAlpha(x: number, y: number, w: number, h: number, t: number, s: FieldState): number {
  const nx = x / Math.max(1, w);
  const ny = y / Math.max(1, h);
  // Two slow diagonal bands.
  const band1 = Math.max(0, Math.sin((nx * 1.3 + ny * 0.7) * Math.PI * 2 - t * 0.12));
  const band2 = Math.max(0, Math.sin((nx * -0.8 + ny * 1.1) * Math.PI * 2 + t * 0.08 + 1.7));
  let a = 0.05 * band1 * band1 + 0.035 * band2 * band2;
  // Glows along both sides, brightest low down.
  const side = Math.min(nx, 1 - nx);
  a += 0.09 * Math.exp(-side * 9) * (0.35 + 0.65 * ny);
  // A fine shimmer.
  const h0 = hash(Math.round(x), Math.round(y));
  a += 0.025 * Math.max(0, Math.sin(t * (0.6 + h0 * 1.4) + h0 * 40)) * h0;
  // The ring around the pointer.
  if (s.ripple > 0.001) {
    const d = Math.hypot(x - s.pointerX, y - s.pointerY);
    const radius = 40 + s.rippleAge * 4;
    const ring = Math.exp(-((d - radius) ** 2) / 900);
    a += 0.28 * ring * s.ripple;
  }
  return Math.min(MAX_ALPHA, a);
}

/** Whether the pointer's ripple or the wheel's push still moves the field. */
export function fieldIsMoving(s: FieldState): boolean {
  return s.ripple > 0.001 || Math.abs(s.push) > 0.05 || Math.abs(s.offset) > 0.05;
}


export function AmbientPixelField() {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const { reducedMotion } = useLauncherSettings();

  useEffect(() => {
    const canvas = canvasRef.current;
    const ctx = canvas?.getContext("2d");
    if (!canvas || !ctx) return;

    const systemReduced = window.matchMedia?.("(prefers-reduced-motion: reduce)");
    const still = () => Boolean(reducedMotion) || Boolean(systemReduced?.matches);
    const state: FieldState = { pointerX: -1e4, pointerY: -1e4, ripple: 0, rippleAge: 0, push: 0, offset: 0 };
    let width = 0;
    let height = 0;
    let frame = 0;
    let last = 0;
    const start = performance.now();

    const resize = () => {
      const rect = canvas.getBoundingClientRect();
      const dpr = Math.min(window.devicePixelRatio || 1, MAX_DPR);
      width = canvas.clientWidth || rect.width;
      height = canvas.clientHeight || rect.height;
      canvas.width = Math.max(1, Math.round(width * dpr));
      canvas.height = Math.max(1, Math.round(height * dpr));
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    };

    const buckets: number[][] = Array.from({ length: ALPHA_STEPS + 1 }, () => []);
    const draw = (now: number) => {
      const t = (now - start) / 1000;
      ctx.clearRect(0, 0, width, height);
      ctx.fillStyle = "#ffffff";
      const pitch = pixelPitch(width);
      const size = Math.max(1, Math.round(pitch * 0.2));
      const stretch = 1 + Math.min(0.6, Math.abs(state.offset) / 150);
      // Squares of about the same opacity are filled as one path: a few
      // dozen fills a frame instead of thousands.
      for (const b of buckets) b.length = 0;
      for (let gy = 0; gy * pitch < height + pitch; gy++) {
        const y = gy * pitch + state.offset * (gy / Math.max(1, height / pitch));
        for (let gx = 0; gx * pitch < width + pitch; gx++) {
          const x = gx * pitch;
          const a = squareAlpha(x, y, width, height, t, state);
          if (a < MIN_ALPHA) continue;
          buckets[Math.min(ALPHA_STEPS, Math.round(a * ALPHA_STEPS))]!.push(x, y);
        }
      }
      const h = size * stretch;
      for (let level = 1; level <= ALPHA_STEPS; level++) {
        const b = buckets[level]!;
        if (b.length === 0) continue;
        ctx.globalAlpha = level / ALPHA_STEPS;
        ctx.beginPath();
        for (let i = 0; i < b.length; i += 2) ctx.rect(b[i]!, b[i + 1]!, size, h);
        ctx.fill();
      }
      ctx.globalAlpha = 1;
    };

    // While something moves, frames follow the display at most once per
    // 32 ms; while only the bands drift, the next frame waits on a timer, so
    // an idle field wakes the page a few times a second instead of on every
    // display frame.
    let timer: ReturnType<typeof setTimeout> | undefined;
    let running = false;
    const tick = (now: number) => {
      frame = 0;
      if (!running) return;
      if (last !== 0 && fieldIsMoving(state) && now - last < FRAME_INTERVAL_MS - 1) {
        frame = requestAnimationFrame(tick);
        return;
      }
      const steps = last === 0 ? 1 : Math.max(1, Math.min(8, Math.round((now - last) / FRAME_INTERVAL_MS)));
      last = now;
      // The decays are per 32 ms step, whatever the wait was.
      for (let i = 0; i < steps; i++) {
        state.ripple *= RIPPLE_DECAY;
        state.rippleAge += 1;
        state.offset += (state.push - state.offset) * WHEEL_EASE;
        state.push *= WHEEL_DAMPING;
      }
      if (!fieldIsMoving(state)) {
        state.ripple = 0;
        state.push = 0;
        state.offset = 0;
      }
      draw(now);
      if (!shown()) {
        running = false;
        return;
      }
      if (fieldIsMoving(state)) {
        frame = requestAnimationFrame(tick);
      } else {
        timer = setTimeout(() => {
          timer = undefined;
          if (running && frame === 0) frame = requestAnimationFrame(tick);
        }, IDLE_FRAME_INTERVAL_MS);
      }
    };
    const stop = () => {
      running = false;
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
      cancelAnimationFrame(frame);
      frame = 0;
    };
    // Drawing goes on while the window is active, or while something moves
    // in a shown window; a resting or unfocused window keeps its last frame.
    const shown = () => windowIsShown() && (windowActivity() === "active" || fieldIsMoving(state));
    const resume = () => {
      if (still() || running || !shown()) return;
      running = true;
      last = 0;
      frame = requestAnimationFrame(tick);
    };
    // Something moved: draw soon, rather than at the end of an idle wait.
    const wake = () => {
      if (!running) return;
      if (timer !== undefined) {
        // Out of an idle wait: the decays start from this frame.
        clearTimeout(timer);
        timer = undefined;
        last = 0;
      }
      if (frame === 0) frame = requestAnimationFrame(tick);
    };

    const toLocal = (event: MouseEvent) => {
      const rect = canvas.getBoundingClientRect();
      const scale = rect.width > 0 ? width / rect.width : 1;
      return [(event.clientX - rect.left) * scale, (event.clientY - rect.top) * scale] as const;
    };
    const onMove = (event: MouseEvent) => {
      const [x, y] = toLocal(event);
      state.pointerX = x;
      state.pointerY = y;
      state.ripple = 1;
      state.rippleAge = 0;
      wake();
    };
    const onLeave = (event: MouseEvent) => {
      if (event.relatedTarget === null) state.ripple = 0;
    };
    const onWheel = (event: WheelEvent) => {
      const step = Math.max(-WHEEL_LIMIT, Math.min(WHEEL_LIMIT, event.deltaY * WHEEL_GAIN));
      state.push = Math.max(-WHEEL_LIMIT, Math.min(WHEEL_LIMIT, state.push + step));
      wake();
    };

    const begin = () => {
      stop();
      resize();
      // A first frame at once, so a window that starts without focus still
      // shows the field.
      draw(still() ? start : performance.now());
      resume();
    };
    const onResize = () => {
      resize();
      if (still() || !running) draw(still() ? start : performance.now());
    };
    const onShown = () => {
      if (shown()) resume();
      else stop();
    };

    begin();
    window.addEventListener("resize", onResize);
    window.addEventListener("focus", onShown);
    window.addEventListener("blur", onShown);
    window.addEventListener(ACTIVITY_EVENT, onShown);
    document.addEventListener("visibilitychange", onShown);
    systemReduced?.addEventListener?.("change", begin);
    if (!still()) {
      window.addEventListener("mousemove", onMove);
      window.addEventListener("mouseout", onLeave);
      window.addEventListener("wheel", onWheel, { passive: true });
    }
    return () => {
      stop();
      window.removeEventListener("resize", onResize);
      window.removeEventListener("focus", onShown);
      window.removeEventListener("blur", onShown);
      window.removeEventListener(ACTIVITY_EVENT, onShown);
      document.removeEventListener("visibilitychange", onShown);
      systemReduced?.removeEventListener?.("change", begin);
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("mouseout", onLeave);
      window.removeEventListener("wheel", onWheel);
    };
  }, [reducedMotion]);

  return <canvas ref={canvasRef} className="kelvo-ambient-pixels" aria-hidden="true" />;
}
