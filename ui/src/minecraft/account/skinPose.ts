// The fixed pose and camera of the skin preview, as plain numbers so the
// geometry can be checked without a WebGL context.

export const SKIN_VIEW = Object.freeze({
  fov: 24,
  zoom: 0.68,
  /** The model is turned by this much (radians) about its vertical axis. */
  bodyYaw: 1,
  /** The head is turned back against the body. */
  headYaw: -0.32,
  cameraHeight: 18,
  target: Object.freeze({ x: 0, y: 0.8, z: 0 }),
  globalLight: 2.15,
  cameraLight: 0.7,
});

export interface Point3 {
  x: number;
  y: number;
  z: number;
}

/**
 * The camera raised to `SKIN_VIEW.cameraHeight` at the same distance from
 * the origin: the horizontal offset is √(d² − h²), at least 1 (a camera
 * closer than the height would otherwise sit on the axis or get NaN).
 */
export function raisedCamera(distance: number): Point3 {
  const h = SKIN_VIEW.cameraHeight;
  const squared = distance * distance - h * h;
  const horizontal = Number.isFinite(squared) && squared > 1 ? Math.sqrt(squared) : 1;
  return { x: 0, y: h, z: horizontal };
}

/** The drawing size of a container: whole pixels, at least 1 by 1. */
export function viewSize(width: number, height: number): { width: number; height: number } {
  const clamp = (v: number) => (Number.isFinite(v) && v >= 1 ? Math.floor(v) : 1);
  return { width: clamp(width), height: clamp(height) };
}
