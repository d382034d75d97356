// A game home page's feature cards in an endless row: the list is drawn twice,
// and the second copy is hidden from assistive technology and cannot be
// focused.

import type { PageId } from "../../shell/games";
import "./gamePages.css";

/** One card: a small category line, the title, and the page it opens. */
export interface FeatureCard {
  category: string;
  title: string;
  page: PageId;
}

function Cards({ cards, onOpen, copy }: { cards: readonly FeatureCard[]; onOpen: (page: PageId) => void; copy: boolean }) {
  return (
    <div className="ts-marquee-set" aria-hidden={copy ? true : undefined}>
      {cards.map((card) => (
        <article key={card.title} className="ts-feature-card">
          <img src="/placeholders/instance.svg" alt="" />
          <span className="ts-card-category">{card.category}</span>
          <h3>{card.title}</h3>
          <button type="button" tabIndex={copy ? -1 : undefined} onClick={() => onOpen(card.page)}>
            Open {card.title}
          </button>
        </article>
      ))}
    </div>
  );
}

export function FeatureCardMarquee({ cards, onOpen }: { cards: readonly FeatureCard[]; onOpen: (page: PageId) => void }) {
  return (
    <div className="ts-marquee" data-testid="ts-marquee">
      <div className="ts-marquee-track">
        <Cards cards={cards} onOpen={onOpen} copy={false} />
        <Cards cards={cards} onOpen={onOpen} copy />
      </div>
    </div>
  );
}
