// The page of the active game, in a frame keyed by game and page: the old
// page fades out and up, then the new one fades in from below.

import { AnimatePresence, motion } from "motion/react";
import { useRef } from "react";

import { useAppMembers } from "./AppStore";
import { resolveRoute } from "./routes";

const EASE_OUT = [0, 0, 0.2, 1] as const;

export function PageViewport() {
  const { activeGame, page } = useAppMembers("activeGame", "page");
  const route = resolveRoute(activeGame, page);
  const key = `${activeGame}:${route.page}`;
  // The first page after start-up shows without a transition.
  const firstKey = useRef(key);
  const Component = route.Component;

  return (
    <main className="page-viewport">
      <AnimatePresence mode="wait" initial={false}>
        <motion.div
          key={key}
          className="page-transition"
          data-route={key}
          initial={key === firstKey.current ? false : { opacity: 0, y: 5 }}
          animate={{ opacity: 1, y: 0 }}
          exit={{ opacity: 0, y: -3 }}
          transition={{ duration: 0.15, ease: EASE_OUT }}
        >
          {Component ? <Component /> : null}
        </motion.div>
      </AnimatePresence>
    </main>
  );
}
