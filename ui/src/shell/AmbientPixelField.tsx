// A canvas behind the whole shell: a grid of faint white squares whose
// opacity drifts in soft bands, with a ripple around the pointer and a push
// from the mouse wheel. Purely decorative, so it costs little: while only the
// slow bands drift it draws two frames a second; a ripple redraws only the
// box around its ring (the bands held as the last whole frame left them), at
// most one frame per 32 ms; a push redraws the field at that rate; nothing at
// all is drawn while the window is hidden, not focused or resting
// (shell/windowActivity.ts). The window paints without a GPU, where what a
// frame redraws is what it costs.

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
    const radius = rippleRadius(s.rippleAge);
    const ring = Math.exp(-((d - radius) ** 2) / 900);
    // Squared, so the ring fades out sooner than the ripple's own decay.
    a += RING_GAIN * ring * s.ripple * s.ripple;
  }
  return Math.min(MAX_ALPHA, a);
}

const RING_GAIN = 0.28;
/** The least a ring adds where it still shows: half an opacity step. */
const RING_SHOWS = 0.5 / ALPHA_STEPS;
/** Below this the ripple adds less than half an opacity step anywhere. */
const RIPPLE_VISIBLE = Math.sqrt(RING_SHOWS / RING_GAIN);

/** The ring's radius after `age` frames. */
export function rippleRadius(age: number): number {
  return 40 + age * 1.25;
}

/** Whether the pointer's ripple or the wheel's push still moves the field. */
export function fieldIsMoving(s: FieldState): boolean {
  return s.ripple > RIPPLE_VISIBLE || pushMoves(s);
}

function pushMoves(s: FieldState): boolean {
  return Math.abs(s.push) > 0.05 || Math.abs(s.offset) > 0.05;
}

export interface Box {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

/** The box the ring of `s` can brighten, or null when there is none. */
export function rippleBox(s: FieldState): Box | null {
  if (s.ripple <= RIPPLE_VISIBLE) return null;
  // Where exp(-(d - r)² / 900) · gain · ripple² falls under what shows.
  const reach = rippleRadius(s.rippleAge) + Math.sqrt(900 * Math.log((RING_GAIN * s.ripple * s.ripple) / RING_SHOWS)) + 2;
  return { x0: s.pointerX - reach, y0: s.pointerY - reach, x1: s.pointerX + reach, y1: s.pointerY + reach };
}

function unite(a: Box | null, b: Box | null): Box | null {
  if (!a) return b;
  if (!b) return a;
  return { x0: Math.min(a.x0, b.x0), y0: Math.min(a.y0, b.y0), x1: Math.max(a.x1, b.x1), y1: Math.max(a.y1, b.y1) };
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
    // The time the bands were last drawn at: a ripple's frames draw its box
    // with the bands where the rest of the field shows them.
    let fieldTime = 0;
    let fieldDrawn = false;
    // The box the last ripple frame drew, which the next one must clear.
    let drawnRipple: Box | null = null;
    const draw = (now: number, only: Box | null = null) => {
      const t = only ? fieldTime : (now - start) / 1000;
      if (!only) {
        fieldTime = t;
        fieldDrawn = true;
      }
      const pitch = pixelPitch(width);
      const size = Math.max(1, Math.round(pitch * 0.2));
      const stretch = 1 + Math.min(0.6, Math.abs(state.offset) / 150);
      const x0 = only ? Math.max(0, Math.floor(only.x0)) : 0;
      const y0 = only ? Math.max(0, Math.floor(only.y0)) : 0;
      const x1 = only ? Math.min(width, Math.ceil(only.x1)) : width;
      const y1 = only ? Math.min(height, Math.ceil(only.y1)) : height;
      if (only && (x1 <= x0 || y1 <= y0)) return;
      ctx.save();
      if (only) {
        ctx.beginPath();
        ctx.rect(x0, y0, x1 - x0, y1 - y0);
        ctx.clip();
      }
      ctx.clearRect(x0, y0, x1 - x0, y1 - y0);
      ctx.fillStyle = "#ffffff";
      // Squares of about the same opacity are filled as one path: a few
      // dozen fills a frame instead of thousands.
      for (const b of buckets) b.length = 0;
      const rows = Math.max(1, height / pitch);
      for (let gy = 0; gy * pitch < height + pitch; gy++) {
        const y = gy * pitch + state.offset * (gy / rows);
        if (y + size * stretch < y0 || y > y1) continue;
        for (let gx = Math.max(0, Math.floor((x0 - size) / pitch)); gx * pitch < Math.min(x1, width + pitch); gx++) {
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
      ctx.restore();
    };
    // A frame of the field as it moves: the ring's box alone while only the
    // ripple moves, the whole field otherwise.
    const drawMoving = (now: number) => {
      if (pushMoves(state) || !fieldDrawn) {
        drawnRipple = null;
        draw(now);
        return;
      }
      const box = rippleBox(state);
      draw(now, unite(drawnRipple, box));
      drawnRipple = box;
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
      if (fieldIsMoving(state)) {
        drawMoving(now);
      } else {
        state.ripple = 0;
        state.push = 0;
        state.offset = 0;
        if (drawnRipple) {
          // The last ring goes; the bands catch up at the next idle frame.
          draw(now, drawnRipple);
          drawnRipple = null;
        } else {
          draw(now);
        }
      }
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
