// A picture from outside the window (a catalogue's icon): drawn while it
// loads and when it has loaded; without an address, or once it failed to
// load, the kit's placeholder takes its place, so no engine ever shows its own
// broken-image mark.

import { useState } from "react";

import { Icon, type IconName } from "./icons";
import "./picture.css";

export interface PictureProps {
  url: string | null | undefined;
  /** Classes of the picture and of its placeholder (the size comes from them). */
  className: string;
  /** The placeholder's glyph. */
  glyph?: IconName;
  glyphSize?: number;
  width?: number;
  height?: number;
  lazy?: boolean;
}

export function Picture({ url, className, glyph = "mods", glyphSize = 20, width, height, lazy = true }: PictureProps) {
  const [failed, setFailed] = useState<string | null>(null);
  if (!url || failed === url)
    return (
      <span className={`${className} kit-picture-placeholder`} aria-hidden="true" data-picture="placeholder">
        <Icon name={glyph} size={glyphSize} />
      </span>
    );
  return (
    <img
      className={className}
      src={url}
      alt=""
      width={width}
      height={height}
      loading={lazy ? "lazy" : undefined}
      decoding="async"
      referrerPolicy="no-referrer"
      onError={() => setFailed(url)}
    />
  );
}
