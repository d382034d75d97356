// An instance's picture in its tone (its own icon file or the provider's
// icon when it has one, else its glyph), and the small glyph of a status.

import { useState } from "react";

import { Icon, PixelIcon } from "../../kit/icons";
import type { InstanceStatus, LibraryInstance } from "../library/library";
import { GLYPHS, instanceGlyph } from "./glyphs";

export function InstancePicture({ entry, size }: { entry: LibraryInstance; size: "card" | "side" }) {
  const [broken, setBroken] = useState<string | null>(null);
  const url = entry.iconUrl && entry.iconUrl !== broken ? entry.iconUrl : null;
  return (
    <span className={`mc-picture mc-picture-${size} tone-${entry.tone}`} aria-hidden="true">
      {url ? (
        <img src={url} alt="" onError={() => setBroken(url)} />
      ) : (
        <PixelIcon grid={instanceGlyph(entry.icon)} size={size === "card" ? 30 : 34} />
      )}
      {entry.favorite ? (
        <span className="mc-picture-star">
          <PixelIcon grid={GLYPHS.star} size={10} />
        </span>
      ) : null}
    </span>
  );
}

export function StatusGlyph({ status }: { status: InstanceStatus }) {
  switch (status) {
    case "updating":
      return <Icon name="spinner" size={10} className="spin mc-status-glyph" />;
    case "running":
      return <PixelIcon grid={GLYPHS.play} size={10} className="mc-status-glyph is-running" />;
    case "broken":
      return <Icon name="error" size={10} className="mc-status-glyph is-broken" />;
    case "missing-loader":
      return <Icon name="warning" size={10} className="mc-status-glyph is-warning" />;
    default:
      return <Icon name="check" size={10} className="mc-status-glyph is-ready" />;
  }
}
