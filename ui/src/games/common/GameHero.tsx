// The hero of a game's home page: the kicker, the title and its lines, the
// refresh button that spins while detection runs, the launch button in the
// confirming face (its title and line, or "RUNNING" with a spinner) and the
// game's further actions. Each game gives its own words and state.

import type { ReactNode } from "react";

import { Icon } from "../../kit/icons";
import "./gamePages.css";

export interface HeroRefresh {
  label: string;
  /** The tooltip, where the game shows one. */
  title?: string;
  busy: boolean;
  onClick: () => void;
}

export interface HeroLaunch {
  testId: string;
  disabled: boolean;
  running: boolean;
  title: string;
  line: string;
  onClick: () => void;
}

/** An icon-only button in the neutral face; `spinning` turns its icon. */
export function RefreshButton({ label, title, busy, onClick, className = "" }: HeroRefresh & { className?: string }) {
  return (
    <button
      type="button"
      className={`kelvo-button gp-icon-button${busy ? " is-spinning" : ""} ${className}`.trim()}
      aria-label={label}
      title={title}
      onClick={onClick}
      disabled={busy}
    >
      <Icon name="refresh" size={14} />
    </button>
  );
}

/** The big launch button: a title over a line, or "RUNNING" with a spinner. */
export function LaunchButton({
  testId,
  disabled,
  running = false,
  title,
  line,
  onClick,
  className = "",
}: Omit<HeroLaunch, "running"> & { running?: boolean; className?: string }) {
  return (
    <button type="button" className={`kelvo-button is-confirm gp-launch-button ${className}`.trim()} data-testid={testId} disabled={disabled} onClick={onClick}>
      {running ? (
        <>
          <Icon name="spinner" size={14} className="gp-spin" />
          <span className="gp-launch-title">RUNNING</span>
        </>
      ) : (
        <>
          <span className="gp-launch-title">{title}</span>
          <span className="gp-launch-line">{line}</span>
        </>
      )}
    </button>
  );
}

export function GameHero({
  kicker,
  kickerClassName = "",
  title,
  titleId,
  text,
  children,
  refresh,
  launch,
  actions,
}: {
  kicker: string;
  kickerClassName?: string;
  title: string;
  titleId: string;
  text: string;
  /** Lines below the text (the detection line). */
  children?: ReactNode;
  refresh: HeroRefresh;
  launch: HeroLaunch;
  /** Buttons after the launch button. */
  actions?: ReactNode;
}) {
  return (
    <header className="gp-hero panel">
      <div className="gp-hero-text">
        <span className={`gp-kicker ${kickerClassName}`.trim()}>{kicker}</span>
        <h1 id={titleId}>{title}</h1>
        <p>{text}</p>
        {children}
      </div>
      <div className="gp-hero-actions">
        <RefreshButton {...refresh} />
        <LaunchButton {...launch} />
        {actions}
      </div>
    </header>
  );
}
