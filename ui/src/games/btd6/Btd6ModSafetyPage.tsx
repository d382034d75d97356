// What the launcher checks before a Bloons TD 6 mod runs, and what no
// launcher can promise. The malware scanner is the one the back end uses on
// this system.

import { useEffect, useState } from "react";

import { btd6Backend } from "./backend";

export function Btd6ModSafetyPage() {
  const [scanner, setScanner] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    btd6Backend.detect().then(
      (installation) => {
        if (live && installation.securityScannerName) setScanner(installation.securityScannerName);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  const cards: { title: string; text: string; danger?: boolean }[] = [
    {
      title: "Account risk remains",
      text: "Ninja Kiwi can flag, restrict or ban accounts that use modified game files. Kelvo therefore requires an explicit warning before every modded launch.",
      danger: true,
    },
    {
      title: "Scanned on import and launch",
      text: `DLL structure, SHA‑256 identity, suspicious capabilities and ${scanner ?? "the system's malware scanner"} are checked. Unknown or detected files are blocked.`,
    },
    {
      title: "Private managed runtime",
      text: "Kelvo stores the loader in its own data folder and activates only the minimum bridge for the running game session.",
    },
    {
      title: "Not for public or co-op play",
      text: "Use a separate modded account and offline/private play. A clean antivirus result does not mean a mod is allowed by the game rules.",
    },
    {
      title: "No safety bypass",
      text: "The confirmation is never remembered. Closing the warning cancels the launch, and the native backend rejects missing acknowledgement.",
    },
  ];
  return (
    <section className="gp-page btd6-safety" aria-labelledby="btd6-safety-title">
      <header className="gp-hero panel">
        <span className="gp-kicker">BLOONS TD 6</span>
        <h1 id="btd6-safety-title">Mod Safety</h1>
        <p>What Kelvo protects—and what no launcher can promise.</p>
      </header>
      <ul className="btd6-safety-cards">
        {cards.map((card) => (
          <li key={card.title} className={`btd6-safety-card panel${card.danger ? " is-danger" : ""}`}>
            <h2>{card.title}</h2>
            <p>{card.text}</p>
          </li>
        ))}
      </ul>
    </section>
  );
}
