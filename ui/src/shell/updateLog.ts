// The release notes built into the window, and their reading into sections
// for the update log dialog.

export const UPDATE_LOG_PREVIOUS_VERSION = "0.8.1";
export const UPDATE_LOG_VERSION = "0.9.0";

export const UPDATE_LOG = `# Kelvo 0.9.0

## Signed updates
- The launcher checks its signed stable release and installs it for you.
- A manifest that was changed on the way is refused before anything is downloaded.
- The installer is checked against its SHA-256 before it runs.

## Linux installer
- Kelvo installs for your user only, under ~/.local/opt/kelvo-launcher.
- Opening kelvo: links starts the launcher.

## Notes
- Turn automatic update checks off in Settings if you update by hand.
`;

export interface UpdateLogSection {
  id: string;
  title: string;
  body: string;
}

/** The sections of a release-notes text; its first piece (the title) is not shown. */
export function parseUpdateLog(text: string): UpdateLogSection[] {
  const pieces = text.trim().split(/\n(?=## )/);
  return pieces.slice(1).map((piece) => {
    const newline = piece.indexOf("\n");
    const first = newline < 0 ? piece : piece.slice(0, newline);
    const title = first.replace(/^#+/, "").trim();
    const body = newline < 0 ? "" : piece.slice(newline + 1).trim();
    const id = `update-log-${title.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/-$/, "")}`;
    return { id, title, body };
  });
}
