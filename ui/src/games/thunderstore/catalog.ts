// The catalogue's helpers: search, the short download count and the check
// of package page addresses.

import type { ThunderstoreCatalogItem } from "../../foundation";

/** Entries whose name, namespace, description and categories contain the trimmed lower-case query. */
export function filterCatalog(items: readonly ThunderstoreCatalogItem[], query: string): ThunderstoreCatalogItem[] {
  const needle = query.trim().toLowerCase();
  if (needle === "") return [...items];
  return items.filter((item) =>
    [item.name, item.namespace, item.description, item.categories.join(" ")].join(" ").toLowerCase().includes(needle),
  );
}

/** 999, 1.2K, 3.4M, 1B: short English notation with at most one decimal. */
export function shortCount(n: number): string {
  return new Intl.NumberFormat("en", { notation: "compact", maximumFractionDigits: 1 }).format(n);
}

/** Locale grouping, as in "1,234 projects". */
export function groupedCount(n: number): string {
  return new Intl.NumberFormat().format(n);
}

/**
 * Whether `address` is a package page of this game's community: https and a
 * path under /c/<slug>/p/. The host is checked by the back end, which knows
 * the configured Thunderstore site.
 */
export function isPackagePage(address: string, slug: string): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  return url.protocol === "https:" && url.username === "" && url.password === "" && url.pathname.startsWith(`/c/${slug}/p/`);
}

/** A package id's name without its namespace ("Team-Mod" → "Mod"). */
export function nameOfId(id: string): string {
  const dash = id.indexOf("-");
  return dash >= 0 ? id.slice(dash + 1) : id;
}
