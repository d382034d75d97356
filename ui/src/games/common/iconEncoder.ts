// The modpack picture: a chosen PNG, JPEG or WebP file, cut to cover a
// 256 by 256 square around its centre and exported as a data URL. WebP is
// asked for; an engine that cannot encode WebP answers PNG instead, and the
// data URL then says image/png, so a picture is never stored under a type it
// does not have.

export const ICON_TYPES = ["image/png", "image/jpeg", "image/webp"] as const;
export const ICON_MAX_BYTES = 5 * 1024 * 1024;
export const ICON_SIZE = 256;

export const ICON_REFUSED = "Choose a PNG, JPG or WebP icon up to 5 MB.";
export const ICON_UNREADABLE = "The selected icon could not be read.";
export const ICON_NO_CONTEXT = "The icon editor is unavailable.";

/** The square of the source drawn onto the canvas: covers it, centred, overflow cut off. */
export function coverCrop(width: number, height: number, size = ICON_SIZE) {
  const scale = Math.max(size / width, size / height);
  const sw = size / scale;
  const sh = size / scale;
  return { sx: (width - sw) / 2, sy: (height - sh) / 2, sw, sh, scale };
}

export function checkIconFile(file: { type: string; size: number }): void {
  if (!(ICON_TYPES as readonly string[]).includes(file.type) || file.size > ICON_MAX_BYTES) throw new Error(ICON_REFUSED);
}

function loadImage(file: Blob): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file);
    const img = new Image();
    img.onload = () => {
      URL.revokeObjectURL(url);
      resolve(img);
    };
    img.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new Error(ICON_UNREADABLE));
    };
    img.src = url;
  });
}

/** The data URL of the canvas: WebP where the engine encodes it, else PNG under its own type. */
export function exportIcon(canvas: HTMLCanvasElement): string {
  const webp = canvas.toDataURL("image/webp", 0.88);
  if (webp.startsWith("data:image/webp")) return webp;
  return canvas.toDataURL("image/png");
}

export async function encodeModpackIcon(file: File): Promise<string> {
  checkIconFile(file);
  const img = await loadImage(file);
  const width = img.naturalWidth || img.width;
  const height = img.naturalHeight || img.height;
  if (!width || !height) throw new Error(ICON_UNREADABLE);
  const canvas = document.createElement("canvas");
  canvas.width = ICON_SIZE;
  canvas.height = ICON_SIZE;
  const context = canvas.getContext("2d");
  if (!context) throw new Error(ICON_NO_CONTEXT);
  const { sx, sy, sw, sh } = coverCrop(width, height);
  context.drawImage(img, sx, sy, sw, sh, 0, 0, ICON_SIZE, ICON_SIZE);
  return exportIcon(canvas);
}
