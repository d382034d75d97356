// Sprocket's workbench: the community DLL mods on the managed runtime, and
// the tuning of one blueprint's recognised values (its cannons and their
// loaders in the weapon editor). Every write is the back end's; the page
// only reloads its lists after each action.

import { useCallback, useEffect, useMemo, useState } from "react";

import {
  invokeDesktopOnly,
  openFileDialog,
  type SprocketBlueprint,
  type SprocketBlueprintValue,
  type SprocketInstallation,
  type SprocketMod,
  type SprocketWeapon,
} from "../../foundation";
import { Icon } from "../../kit/icons";
import { Switch } from "../../kit/Switch";
import { useAppMembers } from "../../shell/AppStore";
import { DEFAULT_INSTALLATION, detectInstallation, failureText, kib, listMods, listProfiles, openSprocketFolder } from "./backend";
import { PageHeader, SearchBox } from "../common/ModpackManager";
import {
  ALL_TAB,
  applyEdit,
  baselineOf,
  categoryTabs,
  changedUpdates,
  hasSpeedControls,
  isChanged,
  resetToBaseline,
  shownGroups,
  WEAPONS_TAB,
  type Baseline,
} from "./tuning";

type Tab = "mods" | "tuning";

/** Thrown by an action whose file chooser was cancelled: it ends without a toast. */
const CANCELLED = Symbol("cancelled");

export function SprocketWorkbenchPage() {
  const { notify } = useAppMembers("notify");
  const [tab, setTab] = useState<Tab>("mods");
  const [installation, setInstallation] = useState<SprocketInstallation>(DEFAULT_INSTALLATION);
  const [mods, setMods] = useState<SprocketMod[]>([]);
  const [blueprints, setBlueprints] = useState<SprocketBlueprint[]>([]);
  const [selectedId, setSelectedId] = useState<string>("");

  const reload = useCallback(() => {
    return Promise.all([
      detectInstallation().catch(() => DEFAULT_INSTALLATION),
      listMods().catch(() => [] as SprocketMod[]),
      listProfiles().catch(() => [] as SprocketBlueprint[]),
    ]).then(([found, modList, profileList]) => {
      setInstallation(found);
      setMods(modList);
      setBlueprints(profileList);
      setSelectedId((current) =>
        profileList.some((b) => b.id === current) ? current : (profileList[0]?.id ?? ""),
      );
    });
  }, []);
  useEffect(() => {
    void reload();
  }, [reload]);

  const act = async (title: string, action: () => Promise<unknown>) => {
    try {
      await action();
      notify(title, "The local Sprocket setup was updated.", "success");
      await reload();
    } catch (error) {
      if (error === CANCELLED) return;
      notify("Workbench action failed", failureText(error), "error");
    }
  };

  return (
    <section className="gp-page sp-workbench" aria-labelledby="sp-workbench-title">
      <PageHeader
        kicker="SPROCKET"
        title="Mods & Tuning"
        titleId="sp-workbench-title"
        text="Manage community DLL mods and edit supported blueprint values with automatic backups."
        actions={[
          {
            label: "Open folder",
            onClick: () => openSprocketFolder(tab === "mods" ? "mods" : "blueprints", (error) => notify("Workbench action failed", failureText(error), "error")),
          },
        ]}
      />
      <div className="gp-tabs" role="tablist" aria-label="Workbench">
        <button className="kelvo-button gp-tab" type="button" role="tab" aria-selected={tab === "mods"} onClick={() => setTab("mods")}>
          Community mods
        </button>
        <button className="kelvo-button gp-tab" type="button" role="tab" aria-selected={tab === "tuning"} onClick={() => setTab("tuning")}>
          Blueprint tuning
        </button>
      </div>
      {tab === "mods" ? (
        <ModsTab installation={installation} mods={mods} act={act} />
      ) : (
        <TuningTab blueprints={blueprints} selectedId={selectedId} onSelect={setSelectedId} />
      )}
    </section>
  );
}

function ModsTab({
  installation,
  mods,
  act,
}: {
  installation: SprocketInstallation;
  mods: SprocketMod[];
  act: (title: string, action: () => Promise<unknown>) => Promise<void>;
}) {
  const ready = installation.securityScannerAvailable;
  const version = installation.kelvoRuntimeVersion;
  const scanner = installation.scannerName || "Microsoft Defender";
  const addDll = () =>
    act("Mod imported", async () => {
      const path = await openFileDialog({ filters: [{ name: "Sprocket mod", extensions: ["dll"] }] });
      if (path === null) throw CANCELLED;
      await invokeDesktopOnly("import_sprocket_mod", { sourcePath: path });
    });
  return (
    <div className="sp-tab-body" role="tabpanel" aria-label="Community mods">
      <div className={`sp-banner panel ${ready ? "is-ready" : "is-missing"}`} data-testid="sp-runtime-banner">
        <div>
          <strong>Kelvo Mod Runtime</strong>
          <p>
            {ready
              ? `Managed privately by Kelvo${version ? ` · ${version}` : ""}. Mods are scanned on import and before launch.`
              : `${scanner} is unavailable, so Kelvo will block community mod imports and launches.`}
          </p>
        </div>
        <div className="sp-banner-actions">
          <button className="kelvo-button" type="button" onClick={() => void addDll()}>
            Add DLL
          </button>
          <button
            type="button"
            className="kelvo-button gp-icon-button"
            aria-label="Repair managed runtime"
            title="Repair managed runtime"
            onClick={() => void act("Runtime repaired", () => invokeDesktopOnly("repair_sprocket_runtime"))}
          >
            <Icon name="refresh" size={14} />
          </button>
        </div>
      </div>
      {mods.length === 0 ? (
        <div className="gp-state">
          <strong>No community mods installed</strong>
          <p>Add a trusted Sprocket DLL. Kelvo will quarantine and scan it before installation.</p>
        </div>
      ) : (
        <ul className="sp-card-list">
          {mods.map((mod) => (
            <li key={mod.fileName} className="sp-mod-card panel" data-testid="sp-mod">
              <div className="sp-mod-text">
                <strong>{mod.displayName}</strong>
                <span className="gp-muted">
                  {mod.fileName} · {kib(mod.sizeBytes, 0)}
                </span>
              </div>
              <Switch
                checked={mod.enabled}
                label={`${mod.enabled ? "Disable" : "Enable"} ${mod.displayName}`}
                onChange={(enabled) =>
                  void act(enabled ? "Mod enabled" : "Mod disabled", () =>
                    invokeDesktopOnly("set_sprocket_mod_enabled", { fileName: mod.fileName, enabled }),
                  )
                }
              />
              <button className="kelvo-button is-danger"
                type="button"
                aria-label={`Remove ${mod.displayName}`}
                onClick={() =>
                  void act("Mod removed", () => invokeDesktopOnly("remove_sprocket_mod", { fileName: mod.fileName }))
                }
              >
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function TuningTab({
  blueprints,
  selectedId,
  onSelect,
}: {
  blueprints: SprocketBlueprint[];
  selectedId: string;
  onSelect: (id: string) => void;
}) {
  const { notify } = useAppMembers("notify");
  const [values, setValues] = useState<SprocketBlueprintValue[]>([]);
  const [weapons, setWeapons] = useState<SprocketWeapon[]>([]);
  const [weaponId, setWeaponId] = useState<string | null>(null);
  const [baseline, setBaseline] = useState<Baseline>(new Map());
  const [search, setSearch] = useState("");
  const [category, setCategory] = useState(ALL_TAB);
  const [loading, setLoading] = useState(false);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    setSearch("");
    setCategory(ALL_TAB);
    setWeaponId(null);
    if (selectedId === "") {
      setValues([]);
      setWeapons([]);
      setBaseline(new Map());
      return;
    }
    let live = true;
    setLoading(true);
    Promise.all([
      invokeDesktopOnly("inspect_sprocket_blueprint", { profileId: selectedId }),
      invokeDesktopOnly("inspect_sprocket_weapons", { profileId: selectedId }),
    ])
      .then(
        ([valueList, weaponList]) => {
          if (!live) return;
          setValues(valueList);
          setWeapons(weaponList);
          setBaseline(baselineOf(valueList));
        },
        () => {
          if (!live) return;
          setValues([]);
          setWeapons([]);
          setBaseline(new Map());
        },
      )
      .finally(() => {
        if (live) setLoading(false);
      });
    return () => {
      live = false;
    };
  }, [selectedId]);

  const tabs = useMemo(() => categoryTabs(values, weapons), [values, weapons]);
  const groups = useMemo(() => shownGroups(values, category, search), [values, category, search]);
  const updates = useMemo(() => changedUpdates(values, baseline), [values, baseline]);
  const weapon = weapons.find((w) => w.id === weaponId) ?? null;

  const edit = (pointer: string, value: number) => {
    const next = applyEdit(values, weapons, pointer, value);
    setValues(next.values);
    setWeapons(next.weapons);
  };
  const reset = () => {
    const back = resetToBaseline(values, weapons, baseline);
    setValues(back.values);
    setWeapons(back.weapons);
  };
  const save = async () => {
    setSaving(true);
    try {
      await invokeDesktopOnly("update_sprocket_blueprint_values", { profileId: selectedId, updates });
      setBaseline(baselineOf(values));
      notify("Blueprint tuned", "Saved with a safety backup. Reload this vehicle in Sprocket to apply the changes.", "success");
    } catch (error) {
      notify("Tuning was not saved", failureText(error), "error");
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="sp-tab-body" role="tabpanel" aria-label="Blueprint tuning">
      <label className="sp-field sp-select">
        <span className="gp-kicker">BLUEPRINT FILE</span>
        <select value={selectedId} onChange={(e) => onSelect(e.target.value)}>
          <option value="">Choose a blueprint</option>
          {blueprints.map((b) => (
            <option key={b.id} value={b.id}>
              {b.name} · {b.faction}
            </option>
          ))}
        </select>
      </label>
      {values.length === 0 ? (
        loading ? (
          <div className="gp-state">Loading blueprint values…</div>
        ) : selectedId === "" ? (
          <div className="gp-state">
            <strong>Choose a blueprint</strong>
            <p>Engine, transmission, mobility, suspension, fuel, weapon and optics values will appear here when present.</p>
          </div>
        ) : (
          <div className="gp-state">
            <strong>No safely editable values found</strong>
            <p>Kelvo only exposes recognized numeric fields and never guesses at unknown blueprint data.</p>
          </div>
        )
      ) : (
        <>
          <div className="gp-tabs sp-categories" role="tablist" aria-label="Value categories">
            {tabs.map((t) => (
              <button className="kelvo-button gp-chip"
                key={t.id}
                type="button"
                role="tab"
                aria-selected={category === t.id}
                onClick={() => {
                  setCategory(t.id);
                  if (t.id !== WEAPONS_TAB) setWeaponId(null);
                }}
              >
                {t.id} <span className="gp-chip-count">{t.count}</span>
              </button>
            ))}
          </div>
          <div className="sp-notice panel">
            <strong>Blueprint edits are not live</strong>
            <p>
              Save, then reload or reselect the vehicle in Sprocket. If the open session keeps the old blueprint cached,
              restart the game.
            </p>
          </div>
          <div className="gp-toolbar">
            <SearchBox label="Search blueprint settings" value={search} onChange={setSearch} />
            <span className="gp-count" data-testid="sp-unsaved">
              {updates.length > 0 ? `${updates.length} unsaved` : "All changes saved"}
            </span>
            <button className="kelvo-button" type="button" disabled={updates.length === 0 || saving} onClick={reset}>
              Reset
            </button>
            <button className="kelvo-button is-confirm" type="button" disabled={updates.length === 0 || saving} onClick={() => void save()}>
              {saving ? "Saving..." : `Save ${updates.length}`}
            </button>
          </div>
          {category === WEAPONS_TAB ? (
            weapon ? (
              <WeaponEditor weapon={weapon} baseline={baseline} onBack={() => setWeaponId(null)} onEdit={edit} />
            ) : (
              <div className="sp-weapons">
                <strong>Select a cannon</strong>
                <p className="gp-muted">Open one named weapon to edit only that cannon and its linked loader.</p>
                <ul className="sp-card-list">
                  {weapons.map((w) => (
                    <li key={w.id}>
                      <button type="button" className="sp-weapon-card panel" onClick={() => setWeaponId(w.id)}>
                        <strong>{w.name}</strong>
                        <span className="gp-muted">
                          {w.operatorName ? `Operator: ${w.operatorName}` : "No linked loader detected"}
                        </span>
                        <span className="sp-badge">
                          {hasSpeedControls(w) ? "Speed controls" : `${w.fields.length} controls`}
                        </span>
                      </button>
                    </li>
                  ))}
                </ul>
              </div>
            )
          ) : groups.length === 0 ? (
            <div className="gp-state">
              <strong>No matching settings</strong>
              <p>Try another category or search term.</p>
            </div>
          ) : (
            groups.map((group) => (
              <section key={group.category} className="sp-group" aria-label={group.category}>
                <h3>
                  {group.category} <span className="gp-count">{group.values.length} settings</span>
                </h3>
                {group.values.map((v) => (
                  <ValueField key={v.pointer} value={v} subline={null} changed={isChanged(v, baseline)} onEdit={edit} />
                ))}
              </section>
            ))
          )}
        </>
      )}
    </div>
  );
}

function WeaponEditor({
  weapon,
  baseline,
  onBack,
  onEdit,
}: {
  weapon: SprocketWeapon;
  baseline: Baseline;
  onBack: () => void;
  onEdit: (pointer: string, value: number) => void;
}) {
  const hasOperator = weapon.fields.some((f) => f.category === "Operator");
  return (
    <div className="sp-weapon-editor" aria-label={`${weapon.name} editor`}>
      <button className="kelvo-button" type="button" onClick={onBack}>
        Back
      </button>
      <span className="gp-kicker">SELECTED CANNON</span>
      <h2>{weapon.name}</h2>
      <p className="gp-muted">{weapon.operatorName ?? "No linked loader detected"}</p>
      {hasOperator ? (
        <div className="sp-notice panel">
          <strong>Reload and firing speed</strong>
          <p>
            The linked loader multiplier controls how quickly this cannon completes its loading cycle. Higher values make
            it fire more quickly.
          </p>
        </div>
      ) : null}
      {weapon.fields.length === 0 ? (
        <div className="gp-state">
          <strong>No linked parameters found</strong>
          <p>The weapon name was found, but this blueprint stores its cannon data in a separate file that is not referenced here.</p>
        </div>
      ) : (
        weapon.fields.map((f) => (
          <ValueField
            key={f.pointer}
            value={f}
            subline={f.category === "Operator" ? "Linked crew seat" : f.category}
            changed={isChanged(f, baseline)}
            onEdit={onEdit}
          />
        ))
      )}
    </div>
  );
}

function ValueField({
  value,
  subline,
  changed,
  onEdit,
}: {
  value: SprocketBlueprintValue;
  subline: string | null;
  changed: boolean;
  onEdit: (pointer: string, value: number) => void;
}) {
  const set = (text: string) => {
    if (text.trim() === "") return;
    onEdit(value.pointer, Number(text));
  };
  return (
    <div className={`sp-value panel${changed ? " is-changed" : ""}`} data-testid="sp-field" data-pointer={value.pointer}>
      <div className="sp-value-text">
        <strong>{value.label}</strong>
        <span className="gp-muted">
          {subline ? `${subline} · ` : ""}
          {value.requiresReload ? "Reload required" : "Applies live"}
        </span>
      </div>
      <input
        type="number"
        aria-label={value.label}
        min={value.min}
        max={value.max}
        step={value.step}
        value={value.value}
        onChange={(e) => set(e.target.value)}
      />
      <input
        type="range"
        aria-label={`${value.label} slider`}
        min={value.min}
        max={value.max}
        step={value.step}
        value={value.value}
        onChange={(e) => set(e.target.value)}
      />
      <span className="sp-unit">{value.unit}</span>
    </div>
  );
}
