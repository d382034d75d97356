// A player's picture as a button that opens it uncropped in a viewer; the
// initials stand in without a picture, for a picture that fails to load, and
// for an address that is not the backend's own storage.

import "./profile.css";

import { useEffect, useId, useRef, useState } from "react";
import { createPortal } from "react-dom";

import { windowLayer } from "../../kit/windowLayer";
import { backendStorageUrl } from "../client";

/** The first two characters of a name in capitals. */
export function initialsOf(name: string): string {
  return [...name.trim()].slice(0, 2).join("").toUpperCase();
}

/** A picture address that may be shown: the backend's storage, or a local preview. */
export function pictureAddress(address: string | null | undefined): string | null {
  if (typeof address === "string" && address.startsWith("blob:")) return address;
  return backendStorageUrl(address);
}

export interface PlayerAvatarProps {
  name: string;
  avatarUrl?: string | null | undefined;
  online?: boolean | undefined;
  className?: string;
}

export function PlayerAvatar({ name, avatarUrl, online, className = "" }: PlayerAvatarProps) {
  const [open, setOpen] = useState(false);
  const [failed, setFailed] = useState(false);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const src = pictureAddress(avatarUrl);
  useEffect(() => setFailed(false), [src]);
  const shown = src !== null && !failed ? src : null;
  const label = `${name}'s profile picture`;
  return (
    <>
      <button
        ref={buttonRef}
        type="button"
        className={`social-player-avatar profile-avatar-button ${className}`.trim()}
        aria-label={`Enlarge ${label}`}
        title="View profile picture"
        onClick={() => setOpen(true)}
      >
        {shown ? (
          <img src={shown} alt={label} onError={() => setFailed(true)} />
        ) : (
          <span className="profile-avatar-initials" aria-hidden="true">
            {initialsOf(name)}
          </span>
        )}
        {online === undefined ? null : <span className={online ? "is-online" : "is-offline"} aria-hidden="true" />}
      </button>
      {open ? (
        <PictureViewer
          name={name}
          src={shown}
          onClose={() => {
            setOpen(false);
            buttonRef.current?.focus();
          }}
        />
      ) : null}
    </>
  );
}

function PictureViewer({ name, src, onClose }: { name: string; src: string | null; onClose: () => void }) {
  const closeRef = useRef<HTMLButtonElement>(null);
  const headingId = useId();
  const latest = useRef(onClose);
  latest.current = onClose;
  useEffect(() => {
    closeRef.current?.focus();
    // Captured on the document, so the dialogs beneath never see these keys.
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        latest.current();
      } else if (event.key === "Tab") {
        event.preventDefault();
        event.stopPropagation();
        closeRef.current?.focus();
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, []);
  return createPortal(
    <div
      className="profile-lightbox-backdrop"
      data-picture-viewer="true"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div className="profile-lightbox" role="dialog" aria-modal="true" aria-label={`${name}'s profile picture`}>
        <header>
          <h2 id={headingId}>Profile picture</h2>
          <button ref={closeRef} type="button" aria-label="Close picture" title="Close picture" onClick={onClose}>
            ×
          </button>
        </header>
        {src ? <img className="profile-lightbox-image" src={src} alt={`${name}'s profile picture`} /> : null}
        <footer>
          <strong>{name}</strong>
          <span>{src ? "Original image · no crop" : "No profile picture uploaded"}</span>
        </footer>
      </div>
    </div>,
    windowLayer(),
  );
}
