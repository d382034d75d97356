// A game's home page and its hero: the kicker, the title and its lines, the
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

/** The words of a game's hero. */
export interface HeroWords {
  kicker: string;
  /** Extra classes of the kicker (a badge). */
  kickerClassName?: string;
  title: string;
  text: string;
}

/**
 * A game's home page: the page section named by its hero's title, the hero,
 * and below it what the game adds (its feature cards, its dialogs).
 */
export function GameHomePage({
  className,
  titleId,
  dataGame,
  words,
  detail,
  refresh,
  launch,
  actions,
  children,
}: {
  /** The page's own class. */
  className: string;
  titleId: string;
  dataGame?: string;
  words: HeroWords;
  /** A line below the text (the detection line). */
  detail?: ReactNode;
  refresh: HeroRefresh;
  launch: HeroLaunch;
  /** Buttons after the launch button. */
  actions?: ReactNode;
  children?: ReactNode;
}) {
  return (
    <section className={`gp-page ${className}`} data-game={dataGame} aria-labelledby={titleId}>
      <header className="gp-hero panel">
        <div className="gp-hero-text">
          <span className={`gp-kicker ${words.kickerClassName ?? ""}`.trim()}>{words.kicker}</span>
          <h1 id={titleId}>{words.title}</h1>
          <p>{words.text}</p>
          {detail}
        </div>
        <div className="gp-hero-actions">
          <RefreshButton {...refresh} />
          <LaunchButton {...launch} />
          {actions}
        </div>
      </header>
      {children}
    </section>
  );
}
