// FiveM's home: open or get the FiveM client, refresh the status, and the
// two cards to the Servers and Mods pages.

import { useState } from "react";

import { useAppMembers } from "../../shell/AppStore";
import { LaunchButton } from "../common/GameHero";
import { errorText, fivem, useFiveMStatus } from "./backend";

export function FiveMHomePage() {
  const { notify, setPage } = useAppMembers("notify", "setPage");
  const { status, refresh } = useFiveMStatus();
  const [opening, setOpening] = useState(false);

  const open = () => {
    setOpening(true);
    fivem("open_fivem_download")
      .catch((error: unknown) => notify("FiveM", errorText(error), "error"))
      .finally(() => setOpening(false));
  };

  return (
    <section className="gp-page fm-home" aria-labelledby="fm-home-title">
      <header className="fm-hero panel">
        <div>
          <h1 id="fm-home-title">GTA V · FiveM</h1>
          <p>Servers with friends.</p>
        </div>
        <div className="fm-hero-actions">
          <button type="button" className="kelvo-button" onClick={() => void refresh()}>
            Refresh
          </button>
          <LaunchButton
            testId="fm-open"
            disabled={opening}
            title={status?.clientInstalled ? "OPEN FIVEM" : "GET FIVEM"}
            line="GTA V REQUIRED"
            onClick={open}
          />
        </div>
      </header>
      <div className="fm-cards">
        <button type="button" className="fm-card panel" onClick={() => setPage("modpacks")}>
          <strong>Servers</strong>
          <span>Free &amp; paid</span>
        </button>
        <button type="button" className="fm-card panel" onClick={() => setPage("mods")}>
          <strong>Mods</strong>
          <span>Server resources</span>
        </button>
      </div>
    </section>
  );
}
