// A page's own copy of the game's modpack list, read when the page starts
// and written through at once on every change.

import { useCallback, useRef, useState } from "react";

import type { ThunderstoreGameKey } from "./gameTable";
import { readModpacks, writeModpacks, type ThunderstoreModpack } from "./modpacks";

export function useModpacks(slug: ThunderstoreGameKey) {
  const [list, setList] = useState<ThunderstoreModpack[]>(() => readModpacks(slug));
  const latest = useRef(list);
  latest.current = list;
  const update = useCallback(
    (change: (list: ThunderstoreModpack[]) => ThunderstoreModpack[]) => {
      const next = change(latest.current);
      latest.current = next;
      writeModpacks(slug, next);
      setList(next);
      return next;
    },
    [slug],
  );
  return { list, update, latest };
}
