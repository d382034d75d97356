// A still 3D player model wearing the account's skin. Nothing moves and
// nothing listens to the pointer: a frame is drawn after the skin loads (or
// fails to) and again whenever the container changes size. The 3D library is
// most of the UI's code and only this preview needs it, so it is loaded the
// first time a preview is shown, in a chunk of its own.

import { useEffect, useRef } from "react";
import type { SkinViewer } from "skinview3d";

import { localFileUrl } from "../../foundation/shell";
import { SKIN_VIEW, raisedCamera, viewSize } from "./skinPose";

export interface SkinPreviewProps {
  /** The account's skin file under the launcher data folder, if any. */
  skinPath?: string | null | undefined;
  /** Shown in grey (no active session). */
  grey?: boolean;
  className?: string;
}

type SkinViewerModule = typeof import("skinview3d");
let viewerModule: SkinViewerModule | null = null;
let viewerLoad: Promise<SkinViewerModule> | null = null;

/** Loads the 3D library once; later previews get it at once. */
export function loadSkinViewer(): Promise<SkinViewerModule> {
  viewerLoad ??= import("skinview3d").then(
    (m) => (viewerModule = m),
    (error: unknown) => {
      viewerLoad = null;
      throw error;
    },
  );
  return viewerLoad;
}

function pose(viewer: SkinViewer): void {
  viewer.playerObject.rotation.y = SKIN_VIEW.bodyYaw;
  viewer.playerObject.skin.head.rotation.y = SKIN_VIEW.headYaw;
  const camera = raisedCamera(viewer.camera.position.length());
  viewer.camera.position.set(camera.x, camera.y, camera.z);
  const t = SKIN_VIEW.target;
  viewer.camera.lookAt(t.x, t.y, t.z);
}

// Creates the viewer in `host`, loads the skin and draws; returns the clean-up.
function showViewer(module: SkinViewerModule, host: HTMLDivElement, address: string | null): () => void {
  // A fresh canvas per viewer: a disposed viewer's drawing context cannot
  // be taken over by the next one.
  const canvas = document.createElement("canvas");
  canvas.className = "skin-preview-canvas";
  canvas.setAttribute("aria-hidden", "true");
  host.appendChild(canvas);
  const size = viewSize(host.clientWidth, host.clientHeight);
  let viewer: SkinViewer;
  try {
    viewer = new module.SkinViewer({
      canvas,
      width: size.width,
      height: size.height,
      fov: SKIN_VIEW.fov,
      zoom: SKIN_VIEW.zoom,
      enableControls: false,
      renderPaused: true,
    });
  } catch {
    // No WebGL in this web view: the frame stays empty.
    canvas.remove();
    host.dataset.skinState = "unavailable";
    return () => undefined;
  }
  viewer.autoRotate = false;
  viewer.animation = null;
  viewer.globalLight.intensity = SKIN_VIEW.globalLight;
  viewer.cameraLight.intensity = SKIN_VIEW.cameraLight;

  let gone = false;
  const draw = () => {
    if (gone) return;
    pose(viewer);
    viewer.render();
  };
  if (address) {
    host.dataset.skinState = "loading";
    viewer.loadSkin(address, { model: "default" }).then(
      () => {
        if (!gone) host.dataset.skinState = "loaded";
        draw();
      },
      () => {
        if (!gone) host.dataset.skinState = "failed";
        draw();
      },
    );
  } else {
    host.dataset.skinState = "none";
    draw();
  }

  let observer: ResizeObserver | null = null;
  if (typeof ResizeObserver !== "undefined") {
    let last = size;
    observer = new ResizeObserver(() => {
      const next = viewSize(host.clientWidth, host.clientHeight);
      if (next.width === last.width && next.height === last.height) return;
      last = next;
      viewer.setSize(next.width, next.height);
      draw();
    });
    observer.observe(host);
  }

  return () => {
    gone = true;
    observer?.disconnect();
    viewer.dispose();
    canvas.remove();
  };
}

export function SkinPreview({ skinPath, grey = false, className }: SkinPreviewProps) {
  const hostRef = useRef<HTMLDivElement>(null);
  // Outside the desktop app there is no address and so no skin to load.
  const address = localFileUrl(skinPath);

  useEffect(() => {
    const host = hostRef.current;
    if (!host) return undefined;
    let cleanup: (() => void) | undefined;
    let gone = false;
    const start = (module: SkinViewerModule) => {
      if (!gone) cleanup = showViewer(module, host, address);
    };
    if (viewerModule) {
      start(viewerModule);
    } else {
      host.dataset.skinState = "loading";
      loadSkinViewer().then(start, () => {
        if (!gone) host.dataset.skinState = "unavailable";
      });
    }
    return () => {
      gone = true;
      cleanup?.();
    };
  }, [address]);

  const classes = ["skin-preview", grey ? "is-grey" : "is-colour", className].filter(Boolean).join(" ");
  return <div ref={hostRef} className={classes} role="img" aria-label="Minecraft skin preview" />;
}
