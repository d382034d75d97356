// A game home page's feature cards in an endless row: the list is drawn twice,
// and the second copy is hidden from assistive technology and cannot be
// focused. Each card's button hands its card to `onOpen`.

import { useRef } from "react";

import { useWholePixelSteps } from "../../kit/wholePixelSteps";
import type { PageId } from "../../shell/games";
import "./gamePages.css";

/** What every card shows: a small category line and the title. */
export interface MarqueeCard {
  category: string;
  title: string;
}

/** A card that opens a page of its game. */
export interface FeatureCard extends MarqueeCard {
  page: PageId;
}

interface MarqueeProps<C extends MarqueeCard> {
  cards: readonly C[];
  onOpen: (card: C) => void;
  /** The row's accessible name, when it has one. */
  label?: string;
}

function Cards<C extends MarqueeCard>({ cards, onOpen, copy }: { cards: readonly C[]; onOpen: (card: C) => void; copy: boolean }) {
  return (
    <div className="ts-marquee-set" aria-hidden={copy ? true : undefined}>
      {cards.map((card) => (
        <article key={card.title} className="ts-feature-card">
          <img src="/placeholders/instance.svg" alt="" />
          <span className="ts-card-category">{card.category}</span>
          <h3>{card.title}</h3>
          <button type="button" className="kelvo-button" tabIndex={copy ? -1 : undefined} onClick={() => onOpen(card)}>
            Open {card.title}
          </button>
        </article>
      ))}
    </div>
  );
}

// The row's keyframes move it by half its width.
const marqueeTravel = (width: number) => width / 2;

export function FeatureCardMarquee<C extends MarqueeCard>({ cards, onOpen, label }: MarqueeProps<C>) {
  const track = useRef<HTMLDivElement>(null);
  useWholePixelSteps(track, marqueeTravel);
  return (
    <div className="ts-marquee" data-testid="ts-marquee" role={label ? "region" : undefined} aria-label={label}>
      <div ref={track} className="ts-marquee-track">
        <Cards cards={cards} onOpen={onOpen} copy={false} />
        <Cards cards={cards} onOpen={onOpen} copy />
      </div>
    </div>
  );
}
