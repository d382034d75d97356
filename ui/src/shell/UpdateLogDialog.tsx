// The update log: the release notes of this build, one collapsible section
// each, the first one open. It needs no network.

import { useEffect, useRef } from "react";

import { Icon } from "../kit/icons";
import type { ModalContentProps } from "./ModalHost";
import { parseUpdateLog, UPDATE_LOG, UPDATE_LOG_PREVIOUS_VERSION, UPDATE_LOG_VERSION } from "./updateLog";

// The notes hold bullet lines and plain lines only.
function SectionBody({ body }: { body: string }) {
  const lines = body.split("\n").filter((l) => l.trim() !== "");
  const bullets = lines.filter((l) => l.trimStart().startsWith("- "));
  const plain = lines.filter((l) => !l.trimStart().startsWith("- "));
  return (
    <>
      {plain.map((l, i) => (
        <p key={`p${i}`}>{l.trim()}</p>
      ))}
      {bullets.length > 0 ? (
        <ul>
          {bullets.map((l, i) => (
            <li key={`b${i}`}>{l.trimStart().slice(2)}</li>
          ))}
        </ul>
      ) : null}
    </>
  );
}

export function UpdateLogDialog({ headingId }: ModalContentProps) {
  const root = useRef<HTMLDivElement>(null);
  const sections = parseUpdateLog(UPDATE_LOG);
  useEffect(() => {
    // After the dialog frame has taken the focus for itself.
    queueMicrotask(() => {
      const close = root.current?.closest(".modal")?.querySelector<HTMLElement>(".modal-close");
      close?.focus();
    });
  }, []);
  return (
    <div className="kelvo-update-log" ref={root}>
      <div className="update-log-heading">
        <small>
          <Icon name="info" size={10} /> UPDATE LOG · SINCE {UPDATE_LOG_PREVIOUS_VERSION}
        </small>
        <h2 id={headingId}>Kelvo {UPDATE_LOG_VERSION}</h2>
      </div>
      <div className="update-log-sections">
        {sections.map((section, index) => (
          <details
            key={section.id}
            id={section.id}
            className={`update-log-section${index === sections.length - 1 ? " update-log-note" : ""}`}
            open={index === 0}
            aria-label={section.title}
          >
            <summary>
              <span className="update-log-number">{String(index + 1).padStart(2, "0")}</span>
              <span className="update-log-title-text">{section.title}</span>
              <span className="update-log-chevron" aria-hidden="true" />
            </summary>
            <SectionBody body={section.body} />
          </details>
        ))}
      </div>
    </div>
  );
}
