import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { App } from "./App";
import { hostFacts } from "./foundation/host";
import { trackWindowActivity } from "./shell/windowActivity";

trackWindowActivity();
// Asked before the first page draws, so its sentences name this computer.
void hostFacts();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
