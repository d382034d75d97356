// A page's own copy of the Bloons TD 6 modpack list, read when the page
// starts and written through at once on every change.

import { useCallback, useRef, useState } from "react";

import { readModpacks, writeModpacks, type Btd6Modpack } from "./modpacks";

export function useBtd6Modpacks() {
  const [list, setList] = useState<Btd6Modpack[]>(() => readModpacks());
  const latest = useRef(list);
  latest.current = list;
  const update = useCallback((change: (list: Btd6Modpack[]) => Btd6Modpack[]) => {
    const next = change(latest.current);
    if (next === latest.current) return next;
    latest.current = next;
    writeModpacks(next);
    setList(next);
    return next;
  }, []);
  return { list, update, latest };
}
