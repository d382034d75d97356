// A project's picture: shown only from the providers' picture hosts over
// https, and hidden when it fails to load.

import { useState } from "react";

import { safeImageUrl } from "./browse";

/** A project's picture from the providers' picture hosts, hidden when it fails. */
export function ProjectPicture({ url, className }: { url: string | null; className: string }) {
  const safe = safeImageUrl(url);
  const [failed, setFailed] = useState<string | null>(null);
  if (!safe || failed === safe) return <span className={`${className} cb-picture-empty`} aria-hidden="true" />;
  return <img className={className} src={safe} alt="" loading="lazy" decoding="async" referrerPolicy="no-referrer" onError={() => setFailed(safe)} />;
}

