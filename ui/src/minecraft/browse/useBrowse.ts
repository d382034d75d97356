// The content browser's state hooks: the library as the page follows it,
// the search with its quiet period, paging and void answers, and the
// installed marks of the current tab and target.

import { useCallback, useEffect, useRef, useState } from "react";

import type { ContentProject } from "../../foundation/commands/content";
import type { UiError } from "../../foundation/errors";
import { listInstanceContent } from "../commands";
import { type LibraryInstance, modpackLibrary } from "../library/library";
import {
  appendProjects,
  type ContentInstallTarget,
  type Filters,
  marksFromContent,
  marksFromLibrary,
  SEARCH_QUIET_MS,
  type Tab,
} from "./browse";
import { searchContent } from "./catalogue";

/** The stored library, followed through its change announcements. */
export function useLibraryList(): LibraryInstance[] {
  const library = modpackLibrary();
  const [list, setList] = useState<LibraryInstance[]>(() => library.read());
  useEffect(() => library.subscribe(() => setList(library.read())), [library]);
  return list;
}

export interface SearchState {
  rows: ContentProject[];
  total: number;
  searching: boolean;
  error: UiError | null;
  loadingMore: boolean;
  moreError: UiError | null;
}

const EMPTY: SearchState = { rows: [], total: 0, searching: true, error: null, loadingMore: false, moreError: null };

/**
 * The results of `filters`: a new search 320 ms after the last change (or
 * a retry), paging on request. Each request carries the search's number;
 * an answer whose number is no longer current is dropped.
 */
export function useSearch(filters: Filters) {
  const [state, setState] = useState<SearchState>(EMPTY);
  const [retry, setRetry] = useState(0);
  const seq = useRef(0);
  const latest = useRef({ filters, state });
  latest.current = { filters, state };
  const { tab, provider, query, version, allVersions, category, loader, sort } = filters;

  useEffect(() => {
    const mine = ++seq.current;
    const timer = setTimeout(() => {
      setState((s) => ({ ...s, searching: true, error: null, moreError: null, loadingMore: false }));
      searchContent(latest.current.filters, 0).then(
        (page) => {
          if (seq.current !== mine) return;
          setState({ rows: appendProjects([], page.projects), total: page.total, searching: false, error: null, loadingMore: false, moreError: null });
        },
        (error: UiError) => {
          if (seq.current !== mine) return;
          setState({ rows: [], total: 0, searching: false, error, loadingMore: false, moreError: null });
        },
      );
    }, SEARCH_QUIET_MS);
    return () => clearTimeout(timer);
  }, [tab, provider, query, version, allVersions, category, loader, sort, retry]);

  const loadMore = useCallback(() => {
    const { state: s, filters: f } = latest.current;
    if (s.searching || s.loadingMore || s.error || s.moreError || s.rows.length >= s.total) return;
    const mine = seq.current;
    setState((prev) => ({ ...prev, loadingMore: true }));
    // Mark at once, so a second call before the render does nothing.
    latest.current.state = { ...s, loadingMore: true };
    searchContent(f, s.rows.length).then(
      (page) => {
        if (seq.current !== mine) return;
        setState((prev) => ({ ...prev, rows: appendProjects(prev.rows, page.projects), total: page.total, loadingMore: false }));
      },
      (error: UiError) => {
        if (seq.current !== mine) return;
        setState((prev) => ({ ...prev, loadingMore: false, moreError: error }));
      },
    );
  }, []);

  const retrySearch = useCallback(() => setRetry((n) => n + 1), []);
  const retryMore = useCallback(() => {
    setState((prev) => ({ ...prev, moreError: null }));
    latest.current.state = { ...latest.current.state, moreError: null };
    loadMore();
  }, [loadMore]);

  return { state, loadMore, retrySearch, retryMore };
}

/** The installed marks: the library on Modpacks, the target's content elsewhere, else none. */
export function useInstalledMarks(tab: Tab, target: ContentInstallTarget | null, library: readonly LibraryInstance[]) {
  const [content, setContent] = useState<Set<string>>(new Set());
  const [tick, setTick] = useState(0);
  const instanceId = target?.instanceId ?? null;
  useEffect(() => {
    if (instanceId === null) {
      setContent(new Set());
      return;
    }
    let live = true;
    listInstanceContent(instanceId).then(
      (items) => {
        if (live) setContent(marksFromContent(items));
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [instanceId, tick]);
  const refresh = useCallback(() => setTick((n) => n + 1), []);
  const marks = tab === "Modpacks" ? marksFromLibrary(library) : instanceId ? content : new Set<string>();
  return { marks, refresh };
}
