// A project's picture: shown only from the providers' picture hosts over
// https; without one, or when it fails to load, the kit's placeholder.

import { Picture } from "../../kit/Picture";
import { safeImageUrl } from "./browse";

/** A project's picture from the providers' picture hosts, the kit's placeholder otherwise. */
export function ProjectPicture({ url, className }: { url: string | null; className: string }) {
  return <Picture url={safeImageUrl(url)} className={className} glyph="mods" glyphSize={22} />;
}
