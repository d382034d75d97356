// Pictures chosen for a profile: the declared type, the size and the first
// bytes must agree. Nothing is decoded or re-encoded; the file goes up as
// it is.

export const IMAGE_TYPES = ["image/png", "image/jpeg", "image/webp"] as const;
export const MAX_IMAGE_BYTES = 5 * 1_048_576;

export type ImageKind = "Banners" | "Profile images";

const PNG = [137, 80, 78, 71, 13, 10, 26, 10];

/** Whether the first bytes are those of the declared type. */
export function matchesSignature(type: string, head: Uint8Array): boolean {
  if (type === "image/png") return PNG.every((b, i) => head[i] === b);
  if (type === "image/jpeg") return head[0] === 255 && head[1] === 216 && head[2] === 255;
  if (type === "image/webp") {
    const text = (from: number) => String.fromCharCode(...head.slice(from, from + 4));
    return head.length >= 12 && text(0) === "RIFF" && text(8) === "WEBP";
  }
  return false;
}

async function firstBytes(file: Blob, count: number): Promise<Uint8Array> {
  const part = file.slice(0, count);
  if (typeof part.arrayBuffer === "function") return new Uint8Array(await part.arrayBuffer());
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(reader.error ?? new Error("The file could not be read."));
    reader.readAsArrayBuffer(part);
  });
}

/** Refuses a file of another type, an empty or too large file, or one whose bytes are not its type. */
export async function checkImageFile(file: File, kind: ImageKind = "Banners"): Promise<void> {
  if (!(IMAGE_TYPES as readonly string[]).includes(file.type)) throw new Error(`${kind} must be PNG, JPEG or WebP images.`);
  if (file.size === 0 || file.size > MAX_IMAGE_BYTES) throw new Error(`${kind} must be 5 MB or smaller.`);
  if (!matchesSignature(file.type, await firstBytes(file, 16))) throw new Error("This file does not contain the selected image type.");
}

/** The file extension the type is stored under. */
export function imageExtension(type: string): "png" | "jpg" | "webp" {
  return type === "image/png" ? "png" : type === "image/webp" ? "webp" : "jpg";
}
