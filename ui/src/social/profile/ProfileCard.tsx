// The profile card: any player's public profile as a dialog, the owner's
// editor of name, picture, banner and details, the mutual friends, and a
// private note kept on this PC. Everything another player wrote is shown
// as text; pictures only from the backend's own storage.

import "./profile.css";

import { type FormEvent, useEffect, useMemo, useRef, useState } from "react";

import { Dialog } from "../../kit/Dialog";
import type { KelvoAccount, SocialPlayer } from "../client";
import { checkKelvoName } from "../account/kelvoLogin";
import {
  BANNER_COLORS,
  backendProfileDetails,
  DEFAULT_BANNER_COLOR,
  type EditableDetails,
  LIMITS,
  type ProfileDetails,
  type ProfileDetailsService,
  validateDetails,
} from "./details";
import { checkImageFile, IMAGE_TYPES } from "./imageCheck";
import { initialsOf, pictureAddress, PlayerAvatar } from "./PlayerAvatar";
import { NOTE_LIMIT, readPrivateNote, savePrivateNote } from "./privateNotes";

export interface ProfileCardProps {
  account: KelvoAccount;
  player: SocialPlayer;
  close: () => void;
  onMessage?: (player: SocialPlayer) => void;
  onSelectPlayer?: (player: SocialPlayer) => void;
  saveIdentity?: (name: string, picture?: File | null) => Promise<KelvoAccount>;
  initialEditing?: boolean;
  service?: ProfileDetailsService;
}

const SETUP_NOTICE = "Profile customization needs the Social profiles server update. Nothing has been saved publicly yet.";
const MUTUAL_CAP = 100;

function editable(d: ProfileDetails | null): EditableDetails {
  return d
    ? { bio: d.bio, pronouns: d.pronouns, quote: d.quote, bannerColor: d.bannerColor, bannerPath: d.bannerPath }
    : { bio: "", pronouns: "", quote: "", bannerColor: DEFAULT_BANNER_COLOR, bannerPath: null };
}

function sameDetails(a: EditableDetails, b: EditableDetails): boolean {
  return a.bio === b.bio && a.pronouns === b.pronouns && a.quote === b.quote && a.bannerColor === b.bannerColor && a.bannerPath === b.bannerPath;
}

function messageOf(error: unknown, fallback: string): string {
  return error instanceof Error && error.message !== "" ? error.message : fallback;
}

/** A temporary address of a chosen file, released when replaced or gone. */
function usePreview(file: File | null): string | null {
  const url = useMemo(() => (file ? URL.createObjectURL(file) : null), [file]);
  useEffect(() => () => {
    if (url) URL.revokeObjectURL(url);
  }, [url]);
  return url;
}

function memberDate(text: string | null): string | null {
  if (!text) return null;
  const at = new Date(text);
  return Number.isNaN(at.getTime()) ? null : at.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
}

export function ProfileCard({
  account,
  player,
  close,
  onMessage,
  onSelectPlayer,
  saveIdentity,
  initialEditing = false,
  service = backendProfileDetails,
}: ProfileCardProps) {
  const own = player.userId === account.id;
  const [shownAccount, setShownAccount] = useState(account);
  useEffect(() => setShownAccount(account), [account]);
  const [details, setDetails] = useState<ProfileDetails | null>(null);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [reload, setReload] = useState(0);
  const [tab, setTab] = useState<"info" | "mutual">("info");
  const [editing, setEditing] = useState(false);
  const [form, setForm] = useState<EditableDetails>(editable(null));
  const [name, setName] = useState(account.username);
  const [nameOpen, setNameOpen] = useState(false);
  const [bannerOpen, setBannerOpen] = useState(false);
  const [picture, setPicture] = useState<File | null>(null);
  const [bannerFile, setBannerFile] = useState<File | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const [discardPrompt, setDiscardPrompt] = useState(false);
  const [mutual, setMutual] = useState<{ list: SocialPlayer[] | null; error: string | null; loading: boolean }>({ list: null, error: null, loading: false });
  const [mutualReload, setMutualReload] = useState(0);
  const [savedNote, setSavedNote] = useState(() => readPrivateNote(account.id, player.userId));
  const [note, setNote] = useState(savedNote);
  const [noteStatus, setNoteStatus] = useState<string | null>(null);
  const enteredEdit = useRef(false);
  const bannerButton = useRef<HTMLButtonElement>(null);
  const pictureInput = useRef<HTMLInputElement>(null);
  const bannerInput = useRef<HTMLInputElement>(null);
  const picturePreview = usePreview(picture);
  const bannerPreview = usePreview(bannerFile);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  // The details, when the card opens and on "Retry"; a late answer for
  // another account or player is dropped.
  useEffect(() => {
    let current = true;
    setLoading(true);
    setLoadError(null);
    service.load(account, player).then(
      (loaded) => {
        if (!current) return;
        setDetails(loaded);
        setLoading(false);
      },
      (e: unknown) => {
        if (!current) return;
        setLoadError(messageOf(e, "The profile could not be loaded. Please retry."));
        setLoading(false);
      },
    );
    return () => {
      current = false;
    };
  }, [service, account.id, player.userId, reload]); // eslint-disable-line react-hooks/exhaustive-deps

  const startEditing = () => {
    setForm(editable(details));
    setName(shownAccount.username);
    setPicture(null);
    setBannerFile(null);
    setError(null);
    setSaved(false);
    setTab("info");
    setEditing(true);
  };

  useEffect(() => {
    if (own && initialEditing && details && !enteredEdit.current) {
      enteredEdit.current = true;
      startEditing();
    }
  }); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (tab !== "mutual") return;
    let current = true;
    setMutual({ list: null, error: null, loading: true });
    service.mutual(account, player.userId).then(
      (list) => current && setMutual({ list, error: null, loading: false }),
      (e: unknown) => current && setMutual({ list: null, error: messageOf(e, "Please retry."), loading: false }),
    );
    return () => {
      current = false;
    };
  }, [tab, mutualReload, service, account.id, player.userId]); // eslint-disable-line react-hooks/exhaustive-deps

  const cancelEditing = () => {
    setEditing(false);
    setNameOpen(false);
    setBannerOpen(false);
    setName(shownAccount.username);
    setPicture(null);
    setBannerFile(null);
    setForm(editable(details));
    setError(null);
    setTab("info");
  };

  const editChanged =
    editing && (name !== shownAccount.username || picture !== null || bannerFile !== null || !sameDetails(form, editable(details)));
  const unsaved = editChanged || note !== savedNote;

  const requestClose = () => {
    if (saving) return;
    if (unsaved) setDiscardPrompt(true);
    else close();
  };

  // Escape closes the name editor, else the banner options, before the card.
  useEffect(() => {
    if (!nameOpen && !bannerOpen) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.stopPropagation();
      if (nameOpen) setNameOpen(false);
      else {
        setBannerOpen(false);
        bannerButton.current?.focus();
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, [nameOpen, bannerOpen]);

  const choose = async (file: File | undefined, kind: "picture" | "banner") => {
    if (!file) return;
    try {
      await checkImageFile(file, kind === "banner" ? "Banners" : "Profile images");
      if (!live.current) return;
      setError(null);
      if (kind === "banner") setBannerFile(file);
      else setPicture(file);
    } catch (e) {
      if (live.current) setError(messageOf(e, "Invalid image."));
    }
  };

  const saveProfile = async (event: FormEvent) => {
    event.preventDefault();
    if (saving) return;
    setSaving(true);
    setError(null);
    let identitySaved: KelvoAccount | null = null;
    try {
      const wanted = checkKelvoName(name);
      const checked = validateDetails(form);
      if (bannerFile) await checkImageFile(bannerFile, "Banners");
      if (picture) await checkImageFile(picture, "Profile images").catch((e: unknown) => {
        throw new Error(messageOf(e, "Invalid image."));
      });
      let target = shownAccount;
      if (wanted !== shownAccount.username || picture) {
        if (!saveIdentity) throw new Error("Profile name and image editing are unavailable. Please reopen Socials.");
        target = await saveIdentity(wanted, picture);
        identitySaved = target;
        if (live.current) setShownAccount(target);
      }
      const stored = await service.save(target, { ...checked, bannerFile });
      if (!live.current) return;
      setDetails(stored);
      setEditing(false);
      setNameOpen(false);
      setBannerOpen(false);
      setPicture(null);
      setBannerFile(null);
      setName(target.username);
      setSaved(true);
    } catch (e) {
      if (!live.current) return;
      const text = messageOf(e, "");
      setError(identitySaved ? `Name/profile picture saved. Remaining profile changes could not be confirmed: ${text || "Please retry."}` : text || "Please retry.");
      if (identitySaved) {
        setName(identitySaved.username);
        setPicture(null);
      }
    } finally {
      if (live.current) setSaving(false);
    }
  };

  const saveNote = () => {
    try {
      const stored = savePrivateNote(account.id, player.userId, note);
      setSavedNote(stored);
      setNote(stored);
      setNoteStatus("Saved on this PC. Not shared with anyone.");
    } catch (e) {
      setNoteStatus(messageOf(e, "This private note could not be saved on this PC."));
    }
  };

  const bannerColor = editing ? form.bannerColor : (details?.bannerColor ?? DEFAULT_BANNER_COLOR);
  const bannerImage = editing ? (bannerPreview ?? (form.bannerPath ? details?.bannerUrl : null)) : details?.bannerUrl;
  const bannerSrc = pictureAddress(bannerImage);
  const shownName = own ? shownAccount.username : player.kelvoName;
  const avatarUrl = own ? (shownAccount.avatarUrl ?? player.avatarUrl) : player.avatarUrl;
  const member = memberDate(details?.memberSince ?? null);
  const customization = details?.customizationAvailable ?? false;
  const tabsDisabled = saving || note !== savedNote;
  const identityDisabled = saving || !saveIdentity;

  return (
    <Dialog className="kelvo-profile-card" backdropClassName="kelvo-profile-backdrop" onClose={requestClose} closeLabel="Close profile">
      {(headingId) => (
        <div className="kelvo-profile-body" aria-busy={saving}>
          <div className="kelvo-profile-banner" style={{ backgroundColor: bannerColor }}>
            {bannerSrc ? <img src={bannerSrc} alt="" onError={(e) => (e.currentTarget.hidden = true)} /> : null}
            <span className="kelvo-profile-banner-shade" />
            <span className="kelvo-profile-icon">KELVO / PROFILE</span>
            {editing ? (
              <button
                ref={bannerButton}
                type="button"
                className="kelvo-profile-banner-trigger"
                aria-expanded={bannerOpen}
                aria-controls="profile-banner-options"
                onClick={() => {
                  setBannerOpen((open) => !open);
                  setNameOpen(false);
                }}
              >
                Edit banner
              </button>
            ) : null}
          </div>
          <div className="kelvo-profile-identity">
            {editing ? (
              <button
                type="button"
                className="kelvo-profile-avatar-edit profile-avatar-button"
                aria-label="Change profile picture"
                title="Change profile picture"
                disabled={identityDisabled}
                onClick={() => pictureInput.current?.click()}
              >
                {picturePreview ? (
                  <img src={picturePreview} alt="" />
                ) : pictureAddress(avatarUrl) ? (
                  <img src={pictureAddress(avatarUrl) as string} alt="" />
                ) : (
                  <span className="profile-avatar-initials">{initialsOf(shownName)}</span>
                )}
              </button>
            ) : (
              <PlayerAvatar name={shownName} avatarUrl={avatarUrl} online={own ? true : player.online} />
            )}
            <input
              ref={pictureInput}
              type="file"
              hidden
              accept={IMAGE_TYPES.join(",")}
              aria-label="Choose profile picture"
              onChange={(e) => {
                void choose(e.target.files?.[0], "picture");
                e.target.value = "";
              }}
            />
            <div className="kelvo-profile-names">
              {editing && nameOpen ? (
                <h2 id={headingId} className="kelvo-profile-heading">
                  <input
                    className="kelvo-profile-name-input"
                    aria-label="Kelvo name"
                    value={name}
                    minLength={3}
                    maxLength={16}
                    pattern="[A-Za-z0-9_]{3,16}"
                    autoFocus
                    onChange={(e) => setName(e.target.value)}
                    onBlur={() => setNameOpen(false)}
                    onKeyDown={(e) => {
                      if (e.key === "Enter") {
                        e.preventDefault();
                        setNameOpen(false);
                      }
                    }}
                  />
                </h2>
              ) : null}
              {editing && !nameOpen ? (
                <h2 id={headingId} className="kelvo-profile-heading">
                  <button
                    type="button"
                    className="kelvo-profile-name-edit"
                    aria-label="Change Kelvo name"
                    disabled={identityDisabled}
                    onClick={() => {
                      setNameOpen(true);
                      setBannerOpen(false);
                    }}
                  >
                    {name || "Kelvo name"}
                  </button>
                </h2>
              ) : null}
              {!editing ? (
                <h2 id={headingId} className="kelvo-profile-heading">
                  {shownName}
                </h2>
              ) : null}
              <p className="kelvo-profile-pronouns">
                {details?.pronouns ? details.pronouns : own ? "Your Kelvo profile" : player.online ? "Online in Kelvo" : "Currently offline"}
              </p>
            </div>
            <div className="kelvo-profile-actions">
              {own ? (
                <button
                  type="button"
                  className="kelvo-button"
                  disabled={loading || saving || !details}
                  onClick={editing ? cancelEditing : startEditing}
                >
                  {editing ? "Cancel editing" : "Edit profile"}
                </button>
              ) : onMessage ? (
                <button type="button" className="kelvo-button" disabled={unsaved} onClick={() => onMessage(player)}>
                  Message
                </button>
              ) : null}
            </div>
          </div>

          <div className="kelvo-profile-tabs" role="tablist">
            {editing ? (
              <>
                <button type="button" role="tab" id="profile-tab-edit" aria-selected={!bannerOpen} onClick={() => setBannerOpen(false)}>
                  Edit profile
                </button>
                {bannerOpen ? (
                  <button type="button" role="tab" id="profile-tab-banner" aria-selected="true">
                    Banner
                  </button>
                ) : null}
              </>
            ) : (
              (["info", "mutual"] as const).map((t) => (
                <button
                  key={t}
                  type="button"
                  role="tab"
                  id={`profile-tab-${t}`}
                  aria-selected={tab === t}
                  aria-controls="kelvo-profile-panel"
                  disabled={tabsDisabled}
                  onClick={() => setTab(t)}
                >
                  {t === "info" ? "Info" : "Mutual Friends"}
                </button>
              ))
            )}
          </div>

          <div className="kelvo-profile-content" id="kelvo-profile-panel" role="tabpanel">
            {discardPrompt ? (
              <div className="kelvo-profile-discard" role="alertdialog" aria-label="Discard unsaved changes?">
                <strong>Discard unsaved changes?</strong>
                <p>Your public profile and private note will stay unchanged.</p>
                <button type="button" className="kelvo-button" onClick={() => setDiscardPrompt(false)}>
                  Keep editing
                </button>
                <button type="button" className="kelvo-button" onClick={close}>
                  Discard changes
                </button>
              </div>
            ) : null}
            {tab === "mutual" && !editing ? (
              <MutualTab own={own} state={mutual} onRetry={() => setMutualReload((n) => n + 1)} onSelect={onSelectPlayer} />
            ) : (
              <div className="kelvo-profile-info">
                {loading ? <p className="kelvo-profile-status">Loading profile…</p> : null}
                {loadError ? (
                  <p className="kelvo-profile-error" role="alert">
                    {loadError}{" "}
                    <button type="button" className="kelvo-button" onClick={() => setReload((n) => n + 1)}>
                      Retry
                    </button>
                  </p>
                ) : null}
                {details && !customization ? <p className="kelvo-profile-setup">{SETUP_NOTICE}</p> : null}
                {editing ? (
                  <form className="kelvo-profile-editor" onSubmit={(e) => void saveProfile(e)} noValidate>
                    {bannerOpen ? (
                      <div className="kelvo-profile-banner-options" id="profile-banner-options">
                        <strong>Banner</strong>
                        <small>PNG, JPEG or WebP · up to 5 MB</small>
                        <div className="kelvo-profile-banner-controls">
                          <button type="button" className="kelvo-button" onClick={() => bannerInput.current?.click()}>
                            Choose image
                          </button>
                          <button
                            type="button"
                            className="kelvo-button"
                            disabled={!bannerFile && !form.bannerPath}
                            onClick={() => {
                              setBannerFile(null);
                              setForm((f) => ({ ...f, bannerPath: null }));
                            }}
                          >
                            Remove image
                          </button>
                        </div>
                        <input
                          ref={bannerInput}
                          type="file"
                          hidden
                          accept={IMAGE_TYPES.join(",")}
                          aria-label="Choose banner image"
                          onChange={(e) => {
                            void choose(e.target.files?.[0], "banner");
                            e.target.value = "";
                          }}
                        />
                        <div className="kelvo-profile-colors" role="group" aria-label="Banner colors">
                          {BANNER_COLORS.map((c) => (
                            <button
                              key={c}
                              type="button"
                              aria-label={`Banner color ${c}`}
                              aria-pressed={form.bannerColor.toLowerCase() === c}
                              style={{ backgroundColor: c }}
                              onClick={() => setForm((f) => ({ ...f, bannerColor: c }))}
                            />
                          ))}
                        </div>
                        <button type="button" className="kelvo-button" onClick={() => setBannerOpen(false)}>
                          Back to profile
                        </button>
                      </div>
                    ) : (
                      <>
                        <label>
                          <span>Bio</span>
                          <textarea
                            rows={3}
                            maxLength={LIMITS.bio}
                            placeholder="A little about you…"
                            value={form.bio}
                            onChange={(e) => setForm((f) => ({ ...f, bio: e.target.value }))}
                          />
                          <small>
                            {form.bio.length}/{LIMITS.bio}
                          </small>
                        </label>
                        <label>
                          <span>Pronouns</span>
                          <input
                            maxLength={LIMITS.pronouns}
                            placeholder="Optional"
                            value={form.pronouns}
                            onChange={(e) => setForm((f) => ({ ...f, pronouns: e.target.value }))}
                          />
                        </label>
                        <label>
                          <span>Quote of the day</span>
                          <textarea
                            rows={2}
                            maxLength={LIMITS.quote}
                            placeholder="Your quote for today…"
                            value={form.quote}
                            onChange={(e) => setForm((f) => ({ ...f, quote: e.target.value }))}
                          />
                        </label>
                      </>
                    )}
                    {error ? (
                      <p className="kelvo-profile-error" role="alert">
                        {error}
                      </p>
                    ) : null}
                    <button type="submit" className="kelvo-button kelvo-profile-primary" disabled={saving || !customization}>
                      {saving ? "Saving…" : "Save profile"}
                    </button>
                  </form>
                ) : (
                  <>
                    {saved && !unsaved ? <p className="kelvo-profile-status">Profile saved</p> : null}
                    {error && !editing ? (
                      <p className="kelvo-profile-error" role="alert">
                        {error}
                      </p>
                    ) : null}
                    {details && customization ? (
                      <>
                        <section>
                          <h3>Bio</h3>
                          <p className="kelvo-profile-bio">{details.bio || "No bio yet."}</p>
                        </section>
                        {details.quote ? (
                          <section className="kelvo-profile-quote">
                            <h3>Quote of the day</h3>
                            <p>{details.quote}</p>
                          </section>
                        ) : null}
                      </>
                    ) : null}
                  </>
                )}
                {!editing && member ? (
                  <p className="kelvo-profile-member">
                    Kelvo member since <time dateTime={details?.memberSince ?? undefined}>{member}</time>
                  </p>
                ) : null}
                <section className="kelvo-profile-note">
                  <h3>
                    Note <small>Only visible to you</small>
                  </h3>
                  <textarea
                    rows={2}
                    maxLength={NOTE_LIMIT}
                    aria-label="Note"
                    placeholder="Add a private note…"
                    value={note}
                    onChange={(e) => {
                      setNote(e.target.value);
                      setNoteStatus(null);
                    }}
                  />
                  <footer>
                    <span>This Kelvo account · this PC only</span>
                    <button type="button" className="kelvo-button" disabled={note === savedNote} onClick={saveNote}>
                      Save note
                    </button>
                  </footer>
                  {noteStatus ? <p className="kelvo-profile-status">{noteStatus}</p> : null}
                </section>
              </div>
            )}
          </div>
        </div>
      )}
    </Dialog>
  );
}

function MutualTab({
  own,
  state,
  onRetry,
  onSelect,
}: {
  own: boolean;
  state: { list: SocialPlayer[] | null; error: string | null; loading: boolean };
  onRetry: () => void;
  onSelect?: ((player: SocialPlayer) => void) | undefined;
}) {
  return (
    <div className="kelvo-profile-mutual">
      <p>{own ? "Your Kelvo friends." : "People you both know on Kelvo. Other friendships stay private."}</p>
      {state.error ? (
        <p className="kelvo-profile-error" role="alert">
          {state.error}{" "}
          <button type="button" className="kelvo-button" onClick={onRetry}>
            Retry
          </button>
        </p>
      ) : null}
      {state.loading ? <p className="kelvo-profile-status">Loading friends…</p> : null}
      {state.list && state.list.length > 0 ? (
        <ul className="kelvo-profile-mutual-list">
          {state.list.map((p) => (
            <li key={p.userId}>
              <button type="button" disabled={!onSelect} onClick={() => onSelect?.(p)}>
                <span className="social-player-avatar" aria-hidden="true">
                  {pictureAddress(p.avatarUrl) ? <img src={pictureAddress(p.avatarUrl) as string} alt="" /> : initialsOf(p.kelvoName)}
                </span>
                <strong>{p.kelvoName}</strong>
                <span>{p.online ? "Online in Kelvo" : "Offline"}</span>
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      {state.list && state.list.length >= MUTUAL_CAP ? <p className="kelvo-profile-status">Showing up to 100 shared friends.</p> : null}
      {state.list && state.list.length === 0 ? (
        <div className="kelvo-profile-empty">
          <strong>{own ? "No friends yet" : "No mutual friends"}</strong>
          <p>{own ? "Add a player in Socials to get started." : "Only your shared friends appear here."}</p>
        </div>
      ) : null}
    </div>
  );
}
