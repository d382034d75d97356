// Bloons TD 6's modpacks and community catalogue, one page in two modes.
// Both share the installation, the local mod list, the target modpack and
// the page action wrapper: every button that changes something marks the
// page busy, runs, reloads the installation and the mods, and shows one
// toast. The modpacks mode lists the local modpacks and manages one; the
// catalogue mode installs approved community mods into the target.

import { AnimatePresence } from "motion/react";
import { useCallback, useEffect, useRef, useState } from "react";

import { openFileDialog, type Btd6Installation, type Btd6ModEntry } from "../../foundation";
import { readStoredText, writeStoredText } from "../../foundation/storage";
import { Icon } from "../../kit/icons";
import { useAppMembers } from "../../shell/AppStore";
import { Picture } from "../../kit/Picture";
import { CatalogueTarget, StatusSide } from "../common/CatalogueParts";
import { ModpackCreateDialog } from "../common/ModpackCreateDialog";
import { CatalogueRow, ManagerBody, ModpackManagerSide, ModpackModRow, PageState, SearchBox, ToolbarButtons } from "../common/ModpackManager";
import { ModpackGrid, useModpackGridView } from "../common/ModpackGrid";
import { btd6Backend, failureText } from "./backend";
import type { KelvoAccount } from "../../social/client";
import { useAppStore } from "../../shell/AppStore";
import { communityErrorText, downloadCommunityMod, loadCatalogue, type CommunitySubmission } from "./community";
import { Btd6SubmitDialog, MODERATOR_TEXT } from "./Btd6SubmitDialog";
import { NO_DLL, submitMod, type SubmissionForm } from "./submissions";
import { ModdedLaunchDialog } from "./ModdedLaunchDialog";
import {
  activationChanges,
  holds,
  nameKey,
  newModpack,
  OPEN_PACK_KEY,
  pickTarget,
  pruneModpacks,
  readTargetId,
  removeKey,
  withMod,
  withoutMod,
  writeTargetId,
  type Btd6Modpack,
} from "./modpacks";
import { useBtd6Modpacks } from "./useBtd6Modpacks";

export const BTD6_GAME = {
  displayName: "Bloons TD 6",
  namePlaceholder: "My Modpack",
  defaultModpackName: (n: number) => `BTD6 Modpack ${n}`,
};

/** An action whose file chooser was closed without a choice. */
export const CANCELLED = Symbol("cancelled");

export interface PageAction {
  title: string;
  message: string | (() => string);
  run: () => Promise<unknown>;
}

/** Chooses a DLL and imports it (not enabled); answers the installed file name, or CANCELLED. */
export async function chooseAndImportMod(): Promise<string | typeof CANCELLED> {
  const path = await openFileDialog({ filters: [{ name: "Bloons TD 6 mod", extensions: ["dll"] }] });
  if (path === null) return CANCELLED;
  return btd6Backend.importMod(path);
}

/** The page state both modes share. */
export function useBtd6PageState() {
  const { notify } = useAppMembers("notify");
  const modpacks = useBtd6Modpacks();
  const [installation, setInstallation] = useState<Btd6Installation | null>(null);
  const [mods, setMods] = useState<Btd6ModEntry[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [busy, setBusy] = useState(false);
  const [targetId, setTargetId] = useState<string | null>(() => readTargetId());
  const live = useRef(true);
  const request = useRef(0);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const reload = useCallback(async () => {
    const mine = ++request.current;
    setLoaded(false);
    const [status, list] = await Promise.allSettled([btd6Backend.detect(), btd6Backend.listMods()]);
    if (!live.current || mine !== request.current) return;
    setInstallation(status.status === "fulfilled" ? status.value : null);
    setMods(list.status === "fulfilled" ? list.value : []);
    setLoaded(true);
  }, []);
  useEffect(() => {
    void reload();
  }, [reload]);

  // The community catalogue: loaded for a signed-in Kelvo account only.
  const account = useAppStore((s) => (s as { kelvoAccount?: KelvoAccount | null }).kelvoAccount ?? null);
  const [catalogue, setCatalogue] = useState<CommunitySubmission[]>([]);
  const [catalogueState, setCatalogueState] = useState<"idle" | "loading" | "ready" | "error">("idle");
  const [catalogueError, setCatalogueError] = useState("");
  const catalogueRequest = useRef(0);
  const loadCommunity = useCallback(async () => {
    const mine = ++catalogueRequest.current;
    if (!account) {
      setCatalogue([]);
      setCatalogueState("idle");
      return;
    }
    setCatalogueState("loading");
    try {
      const rows = await loadCatalogue(account);
      if (!live.current || mine !== catalogueRequest.current) return;
      setCatalogue(rows);
      setCatalogueState("ready");
    } catch (error) {
      if (!live.current || mine !== catalogueRequest.current) return;
      setCatalogue([]);
      setCatalogueError(communityErrorText(error));
      setCatalogueState("error");
    }
  }, [account]);
  useEffect(() => {
    void loadCommunity();
  }, [loadCommunity]);

  const installed = installation?.installed === true;
  // Modpacks keep only names of files the game still holds.
  const { update } = modpacks;
  useEffect(() => {
    if (loaded && installed) update((all) => pruneModpacks(all, mods));
  }, [loaded, installed, mods, update]);

  const target = pickTarget(modpacks.list, targetId);
  const chooseTarget = useCallback((id: string | null) => {
    writeTargetId(id);
    setTargetId(id);
  }, []);
  useEffect(() => {
    const id = target?.id ?? null;
    if (id !== targetId || (id === null && readTargetId() !== null)) chooseTarget(id);
  }, [target, targetId, chooseTarget]);

  /** Marks the page busy while `work` runs (the uploads, which show their own toasts). */
  const busyWhile = useCallback(async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } finally {
      if (live.current) setBusy(false);
    }
  }, []);
  /** A row that waits for review again leaves the shown catalogue. */
  const dropFromCatalogue = useCallback((id: string) => setCatalogue((rows) => rows.filter((r) => r.id !== id)), []);

  const act = useCallback(
    async (action: PageAction) => {
      setBusy(true);
      try {
        const outcome = await action.run();
        if (outcome === CANCELLED) return;
        await reload();
        notify(action.title, typeof action.message === "function" ? action.message() : action.message, "success");
      } catch (error) {
        notify(`${action.title} failed`, failureText(error), "error");
      } finally {
        if (live.current) setBusy(false);
      }
    },
    [notify, reload],
  );

  /** Adds a chosen local DLL to a modpack (by id), through the wrapper. */
  const addLocalFile = useCallback(
    (packId: string) => {
      let name = "";
      void act({
        title: "Mod added",
        message: () => `The scanned DLL was added to ${name}.`,
        run: async () => {
          const fileName = await chooseAndImportMod();
          if (fileName === CANCELLED) return CANCELLED;
          const next = update((all) => all.map((m) => (m.id === packId ? withMod(m, fileName) : m)));
          name = next.find((m) => m.id === packId)?.name ?? "";
          return fileName;
        },
      });
    },
    [act, update],
  );

  /** Switches exactly the modpack's mods and the required ones on, the rest off, one after another. */
  const activate = useCallback(
    (pack: Btd6Modpack) =>
      act({
        title: "Modpack activated",
        message: `${pack.name} is now the active BTD6 mod set.`,
        run: async () => {
          for (const change of activationChanges(pack, mods)) await btd6Backend.setEnabled(change.fileName, change.enabled);
        },
      }),
    [act, mods],
  );

  return {
    ...modpacks,
    installation,
    installed,
    mods,
    loaded,
    busy,
    target,
    chooseTarget,
    reload,
    act,
    addLocalFile,
    activate,
    notify,
    account,
    catalogue,
    catalogueState,
    catalogueError,
    loadCommunity,
    busyWhile,
    dropFromCatalogue,
  };
}

/** The catalogue entry shown for a local file: same SHA-256, else same base name. */
export function catalogueMatch(catalogue: readonly CommunitySubmission[], mod: Btd6ModEntry): CommunitySubmission | undefined {
  const sha = mod.sha256.toLowerCase();
  return (
    catalogue.find((row) => row.sha256.toLowerCase() === sha && sha !== "") ??
    catalogue.find((row) => nameKey(row.fileName) === nameKey(mod.fileName))
  );
}

export function Btd6CommunityPage({ mode }: { mode: "modpacks" | "catalogue" }) {
  const state = useBtd6PageState();
  const [openAtStart] = useState(() => {
    if (mode !== "modpacks") return false;
    const requested = readStoredText(OPEN_PACK_KEY) !== null;
    removeKey(OPEN_PACK_KEY);
    return requested;
  });
  const [creating, setCreating] = useState(false);
  const iconFailed = (text: string) => state.notify("Icon unavailable", text, "error");
  const create = (name: string, icon: string | null) => {
    const pack = newModpack(name, icon);
    state.update((all) => [...all, pack]);
    state.chooseTarget(pack.id);
    setCreating(false);
  };
  const dialog = (
    <AnimatePresence>
      {creating ? (
        <ModpackCreateDialog
          game={BTD6_GAME}
          count={state.list.length}
          onCreate={create}
          onClose={() => setCreating(false)}
          onIconError={iconFailed}
        />
      ) : null}
    </AnimatePresence>
  );
  return mode === "modpacks" ? (
    <ModpacksMode state={state} openAtStart={openAtStart} onCreate={() => setCreating(true)} iconFailed={iconFailed} dialog={dialog} catalogue={state.catalogue} />
  ) : (
    <CatalogueMode state={state} onCreate={() => setCreating(true)} dialog={dialog} />
  );
}

type PageState = ReturnType<typeof useBtd6PageState>;

function ModpacksMode({
  state,
  openAtStart,
  onCreate,
  iconFailed,
  dialog,
  catalogue,
}: {
  state: PageState;
  openAtStart: boolean;
  onCreate: () => void;
  iconFailed: (text: string) => void;
  dialog: React.ReactNode;
  catalogue: readonly CommunitySubmission[];
}) {
  const { setPage } = useAppMembers("setPage");
  const { list, update, target, chooseTarget, mods, busy, installed, act, notify } = state;
  const [managerOpen, setManagerOpen] = useState(openAtStart);
  const grid = useModpackGridView();
  const [modQuery, setModQuery] = useState("");
  const [launchCount, setLaunchCount] = useState<number | null>(null);
  const [launching, setLaunching] = useState(false);

  const open = (pack: Btd6Modpack) => {
    chooseTarget(pack.id);
    setManagerOpen(true);
  };

  if (managerOpen && target) {
    const pack = target;
    const needle = modQuery.trim().toLowerCase();
    const rows = mods.filter(
      (m) =>
        !m.required &&
        holds(pack, m.fileName) &&
        (needle === "" || m.displayName.toLowerCase().includes(needle) || m.fileName.toLowerCase().includes(needle)),
    );
    const rename = (name: string) =>
      update((all) => all.map((m) => (m.id === pack.id ? { ...m, name, updatedAt: new Date().toISOString() } : m)));
    const setIcon = (icon: string) =>
      update((all) => all.map((m) => (m.id === pack.id ? { ...m, iconDataUrl: icon, updatedAt: new Date().toISOString() } : m)));
    const removeMod = (mod: Btd6ModEntry, name: string) =>
      void act({
        title: "Mod removed",
        message: `${name} was removed from ${pack.name}.`,
        run: async () => {
          const next = update((all) => all.map((m) => (m.id === pack.id ? withoutMod(m, mod.fileName) : m)));
          if (!next.some((m) => holds(m, mod.fileName))) await btd6Backend.remove(mod.fileName);
        },
      });
    const scan = (mod: Btd6ModEntry, name: string) =>
      void act({ title: "Scan passed", message: `${name} passed the security scan.`, run: () => btd6Backend.scan(mod.fileName) });
    const duplicate = () => {
      const copy = newModpack(`${pack.name} Copy`, pack.iconDataUrl, [...pack.modFileNames]);
      update((all) => [...all, copy]);
      chooseTarget(copy.id);
    };
    const remove = () => {
      const rest = update((all) => all.filter((m) => m.id !== pack.id));
      chooseTarget(rest[0]?.id ?? null);
      setManagerOpen(false);
      setModQuery("");
    };
    const launch = async () => {
      await state.activate(pack);
      setLaunchCount(pack.modFileNames.length);
    };
    const confirm = () => {
      setLaunching(true);
      btd6Backend
        .launch(true, true)
        .then(
          () => {
            setLaunchCount(null);
            notify("Bloons TD 6 launched", `${pack.name} is active. The account-risk warning was accepted for this launch.`, "success");
          },
          (e: unknown) => notify("BTD6 launch failed", failureText(e), "error"),
        )
        .finally(() => setLaunching(false));
    };
    return (
      <section className="gp-page gp-manager btd6-manager" aria-label={`${pack.name} manager`}>
        <ModpackManagerSide
          pack={pack}
          summary={`Bloons TD 6 · ${pack.modFileNames.length} mods`}
          modCount={pack.modFileNames.length}
          onBack={() => {
            setManagerOpen(false);
            setModQuery("");
          }}
          refreshLabel="Refresh modpack"
          onRefresh={() => void state.reload()}
          onIcon={setIcon}
          onIconError={iconFailed}
          onRename={rename}
          add={{ label: "Add mod file", disabled: busy, onClick: () => state.addLocalFile(pack.id) }}
          folderLabel="Mods folder"
          onFolder={() => void btd6Backend.openModsFolder().catch(() => undefined)}
          onDuplicate={duplicate}
          onDelete={remove}
          launch={{
            testId: "btd6-manager-launch",
            disabled: busy || !installed,
            line: installed ? "Modpack ready" : "BTD6 not detected",
            onClick: () => void launch(),
          }}
        />
        <ManagerBody
          query={modQuery}
          onQuery={setModQuery}
          actions={[
            { label: "Browse", onClick: () => setPage("mods") },
            { label: "Add file", disabled: busy, onClick: () => state.addLocalFile(pack.id) },
            { label: "Open mods folder", onClick: () => void btd6Backend.openModsFolder().catch(() => undefined) },
          ]}
        >
          {rows.length === 0 ? (
            <PageState
              title={needle === "" ? "No mods in this modpack" : "No matching mods"}
              text="Browse community projects and add them to this modpack."
              actions={[
                { label: "Browse content", onClick: () => setPage("mods") },
                { label: "Add local file", disabled: busy, onClick: () => state.addLocalFile(pack.id) },
              ]}
            />
          ) : (
            <ul className="gp-list" aria-label="Mods in this modpack">
              {rows.map((mod) => {
                const row = catalogueMatch(catalogue, mod);
                const name = row?.displayName ?? mod.displayName;
                return (
                  <ModpackModRow
                    key={mod.fileName}
                    className="btd6-mod-row"
                    data={{ "data-file": mod.fileName }}
                    picture={<Picture url={row?.iconUrl} className="gp-row-icon btd6-mod-icon" glyph="check" width={48} height={48} lazy={false} />}
                    name={name}
                    line={mod.fileName}
                    tags={["In modpack", mod.scanStatus === "passed" ? "Scanned" : "Needs scan", "DLL mod"]}
                    tagsClassName="btd6-tags"
                  >
                    <button type="button" className="kelvo-button" disabled={busy} onClick={() => scan(mod, name)}>
                      Scan {name}
                    </button>
                    <button type="button" className="kelvo-button is-danger" disabled={busy} onClick={() => removeMod(mod, name)}>
                      Remove {name} from {pack.name}
                    </button>
                  </ModpackModRow>
                );
              })}
            </ul>
          )}
        </ManagerBody>
        {dialog}
        <AnimatePresence>
          {launchCount !== null ? (
            <ModdedLaunchDialog count={launchCount} busy={launching} onCancel={() => setLaunchCount(null)} onConfirm={confirm} />
          ) : null}
        </AnimatePresence>
      </section>
    );
  }

  return (
    <ModpackGrid
      view={grid}
      className="gp-page btd6-modpacks"
      titleId="btd6-modpacks-title"
      gameName="Bloons TD 6"
      packs={list.map((m) => ({ ...m, modCount: m.modFileNames.length }))}
      emptyText="Create a profile containing its own selection of BTD6 mods."
      emptySearchText="Clear the search to show your BTD6 profiles."
      onOpen={(id) => {
        const pack = list.find((m) => m.id === id);
        if (pack) open(pack);
      }}
      onCreate={onCreate}
      quickAction={{
        verb: "Activate",
        disabled: busy,
        run: (id) => {
          const pack = list.find((m) => m.id === id);
          if (!pack) return;
          chooseTarget(pack.id);
          void state.activate(pack);
        },
      }}
    >
      {dialog}
    </ModpackGrid>
  );
}

function CatalogueMode({ state, onCreate, dialog }: { state: PageState; onCreate: () => void; dialog: React.ReactNode }) {
  const { setPage, openModal } = useAppMembers("setPage", "openModal");
  const { list, target, chooseTarget, installation, installed, busy, act, account, catalogue, catalogueState, mods, notify, update } = state;
  const [query, setQuery] = useState("");
  const [filterOpen, setFilterOpen] = useState(false);
  const [onlyOwn, setOnlyOwn] = useState(false);
  // The open upload dialog: a new mod, or the row an update replaces.
  const [submitting, setSubmitting] = useState<{ update: CommunitySubmission | null } | null>(null);
  const signedIn = account !== null;
  const submit = (form: SubmissionForm) => {
    if (!account) {
      notify("Account required", "Sign in before submitting a community mod.", "warning");
      return;
    }
    if (form.displayName.trim() === "") {
      notify("Mod name required", "Enter the public name of the mod.", "warning");
      return;
    }
    const row = submitting?.update ?? null;
    const what = row ? "the update" : "it";
    void state.busyWhile(async () => {
      try {
        const name = await submitMod(account, form, row);
        if (name === NO_DLL) return;
        setSubmitting(null);
        if (row) state.dropFromCatalogue(row.id);
        notify(
          row ? "Mod update submitted" : "Mod submitted for review",
          `${name} was scanned and is waiting for ${MODERATOR_TEXT} to approve ${what}.`,
          "success",
        );
      } catch (error) {
        notify(row ? "Mod update failed" : "Mod submission failed", failureText(error), "error");
      }
    });
  };
  const manage = () => {
    if (target) writeStoredText(OPEN_PACK_KEY, target.id);
    setPage("modpacks");
  };
  const needle = query.trim().toLowerCase();
  const shown = catalogue.filter(
    (row) =>
      (!onlyOwn || row.ownedByCurrentUser) &&
      [row.displayName, row.creatorName, row.description, row.version].join(" ").toLowerCase().includes(needle),
  );
  const packName = target?.name ?? "a modpack";
  const localOf = (row: CommunitySubmission) => mods.find((m) => nameKey(m.fileName) === nameKey(row.fileName));
  const install = (row: CommunitySubmission) => {
    if (!account || !target) {
      if (list.length === 0) {
        notify("Choose a modpack first", "Create a BTD6 modpack before adding community mods.", "warning");
        onCreate();
      } else notify("Choose a modpack first", "Select the BTD6 modpack you want to manage.", "warning");
      return;
    }
    const local = localOf(row);
    const same = local !== undefined && local.sha256.toLowerCase() === row.sha256.toLowerCase();
    if (same && holds(target, row.fileName)) {
      manage();
      return;
    }
    const pack = target;
    void act({
      title: "Modpack updated",
      message: `${row.displayName} is now available in ${pack.name}.`,
      run: async () => {
        if (!same) await downloadCommunityMod(account, row);
        update((all) => all.map((m) => (m.id === pack.id ? withMod(m, row.fileName) : m)));
      },
    });
  };
  return (
    <section className="gp-page btd6-catalogue" aria-labelledby="btd6-catalogue-title">
      <h1 id="btd6-catalogue-title" className="btd6-visually-hidden">
        Bloons TD 6 community mods
      </h1>
      <CatalogueTarget
        game="Bloons TD 6"
        target={target ? { id: target.id, name: target.name, modCount: target.modFileNames.length } : null}
        packs={list}
        selectLabel="Choose a BTD6 modpack"
        onSelect={chooseTarget}
        onManage={manage}
        onCreate={onCreate}
        createTitle="Create your first BTD6 modpack"
      />
      <div className="gp-catalogue-body">
        <div className="gp-catalogue-main">
          <div className="gp-toolbar">
            <SearchBox label="Search community mods" value={query} onChange={setQuery} />
            <div className="btd6-filter">
              <button
                type="button"
                aria-label="Filter community mods"
                title="Filter community mods"
                aria-expanded={filterOpen}
                className={`kelvo-button gp-chip gp-icon-button${filterOpen || onlyOwn ? " is-active" : ""}`}
                onClick={() => setFilterOpen((o) => !o)}
              >
                <Icon name="search" size={12} />
                {onlyOwn ? <span className="btd6-badge">1</span> : null}
              </button>
              {filterOpen ? (
                <div className="btd6-filter-menu" role="menu" aria-label="SHOW MODS">
                  <span className="gp-kicker">SHOW MODS</span>
                  <button type="button" className="kelvo-button" role="menuitemradio" aria-checked={!onlyOwn} onClick={() => (setOnlyOwn(false), setFilterOpen(false))}>
                    All mods
                  </button>
                  <button type="button" className="kelvo-button" role="menuitemradio" aria-checked={onlyOwn} onClick={() => (setOnlyOwn(true), setFilterOpen(false))}>
                    Your mods
                  </button>
                </div>
              ) : null}
            </div>
            <span className="gp-count">{shown.length.toLocaleString()} projects</span>
            <ToolbarButtons
              actions={[
                { label: "Import mod", disabled: busy || !installed || !target, onClick: () => target && state.addLocalFile(target.id) },
                { label: "Submit mod", disabled: busy, onClick: () => (signedIn ? setSubmitting({ update: null }) : openModal("kelvo-auth")) },
              ]}
            />
          </div>
          {!signedIn ? (
            <PageState
              title="Sign in to browse community mods"
              text="Your Kelvo account is separate from Microsoft and works across every supported game."
              actions={[{ label: "Sign in / Register", onClick: () => openModal("kelvo-auth") }]}
            />
          ) : catalogueState === "loading" ? (
            <PageState title="Loading community catalog" text="Checking approved BTD6 mods…" />
          ) : catalogueState === "error" ? (
            <PageState
              role="alert"
              title="Community catalog unavailable"
              text={state.catalogueError}
              actions={[{ label: "Try again", onClick: () => void state.loadCommunity() }]}
            />
          ) : shown.length === 0 ? (
            <PageState
              title={onlyOwn ? "You have no approved mods" : "No approved community mods yet"}
              text={onlyOwn ? "Your approved submissions will appear in this view." : `Submitted mods appear here after ${MODERATOR_TEXT} approves them.`}
            />
          ) : (
            <ul className="gp-list" aria-label="Community mods">
              {shown.map((row) => {
                const local = localOf(row);
                const isInstalled =
                  local !== undefined && local.sha256.toLowerCase() === row.sha256.toLowerCase() && target !== null && holds(target, row.fileName);
                const outdated = local !== undefined && local.sha256.toLowerCase() !== row.sha256.toLowerCase();
                return (
                  <CatalogueRow
                    key={row.id}
                    className="btd6-mod-row"
                    data={{ "data-submission": row.id }}
                    picture={<Picture url={row.iconUrl} className="gp-row-icon btd6-mod-icon" width={48} height={48} lazy={false} />}
                    by={row.creatorName}
                    byClassName="btd6-kicker"
                    name={row.displayName}
                    version={row.version}
                    description={row.description || "Community BTD6 mod approved for the Kelvo catalog."}
                  >
                    <button
                      type="button"
                      className="kelvo-button is-confirm"
                      title={isInstalled ? `Open ${packName}` : outdated ? `Update ${row.displayName} in ${packName}` : `Install ${row.displayName} into ${packName}`}
                      disabled={busy || !installed || !signedIn || !target}
                      onClick={() => install(row)}
                    >
                      {isInstalled ? "INSTALLED" : "INSTALL"}
                    </button>
                    {row.ownedByCurrentUser ? (
                      <button
                        type="button"
                        className="kelvo-button"
                        title={`Upload a new version of ${row.displayName}`}
                        disabled={busy || !signedIn}
                        onClick={() => setSubmitting({ update: row })}
                      >
                        UPDATE
                      </button>
                    ) : null}
                  </CatalogueRow>
                );
              })}
            </ul>
          )}
        </div>
        <StatusSide
          heading="BTD6 STATUS"
          rows={[
            ["GAME", installed ? `Build ${installation?.buildId ?? "Steam"}` : "Not detected"],
            ["PRIVATE LOADER", installation?.melonLoaderReady ? "Ready" : "Install on launch"],
            ["MOD HELPER", installation?.modHelperInstalled ? "Installed" : "Added automatically"],
          ]}
          actions={[
            {
              label: "Repair runtime",
              disabled: busy || !installed,
              onClick: () => void act({ title: "Runtime repaired", message: "The private BTD6 runtime is ready.", run: () => btd6Backend.repair() }),
            },
            { label: "Open folder", disabled: !installed, onClick: () => void btd6Backend.openModsFolder().catch(() => undefined) },
            {
              label: "Refresh",
              disabled: busy,
              onClick: () => {
                void state.reload();
                void state.loadCommunity();
              },
            },
          ]}
        />
      </div>
      {dialog}
      <AnimatePresence>
        {submitting ? (
          <Btd6SubmitDialog update={submitting.update} busy={busy} onClose={() => setSubmitting(null)} onSubmit={submit} />
        ) : null}
      </AnimatePresence>
    </section>
  );
}
