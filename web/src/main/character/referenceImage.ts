// Checks of a character's description and reference image, made before anything is sent; the
// native side checks the same input again.
import type { CharacterGenerationInput } from "../../ipc";

export const maxDescriptionCodePoints = 600;
export const maxReferenceBytes = 8 * 1024 * 1024;
const maxReferenceSide = 4096;

export const descriptionTooLong = "Description must be 600 characters or fewer.";
const wrongType = "Choose a PNG or JPEG image.";
const tooLarge = "Reference image must be 8 MB or smaller.";
const unreadable = "Reference image could not be read.";

export interface ImageSize {
  width: number;
  height: number;
}

/** The error of a description as typed (not trimmed), counted in code points, or null. */
export function descriptionError(description: string): string | null {
  let count = 0;
  for (const _ of description) {
    if (++count > maxDescriptionCodePoints) return descriptionTooLong;
  }
  return null;
}

const u32 = (b: Uint8Array, at: number) => ((b[at]! << 24) | (b[at + 1]! << 16) | (b[at + 2]! << 8) | b[at + 3]!) >>> 0;
const u16 = (b: Uint8Array, at: number) => (b[at]! << 8) | b[at + 1]!;

const pngSignature = [137, 80, 78, 71, 13, 10, 26, 10];
const ihdr = [0x49, 0x48, 0x44, 0x52];

/** Width and height from a PNG's first chunk, which must be a 13-byte IHDR. */
export function readPngSize(bytes: Uint8Array): ImageSize | null {
  if (bytes.length < 24) return null;
  if (pngSignature.some((value, i) => bytes[i] !== value)) return null;
  if (u32(bytes, 8) !== 13 || ihdr.some((value, i) => bytes[12 + i] !== value)) return null;
  return { width: u32(bytes, 16), height: u32(bytes, 20) };
}

const isStartOfFrame = (marker: number) =>
  marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;

/** Width and height from a JPEG's first start-of-frame segment, found by walking the segments. */
export function readJpegSize(bytes: Uint8Array): ImageSize | null {
  if (bytes.length < 11 || bytes[0] !== 0xff || bytes[1] !== 0xd8) return null;
  let at = 2;
  while (at < bytes.length) {
    while (at < bytes.length && bytes[at] === 0xff) at += 1;
    if (at >= bytes.length) return null;
    const marker = bytes[at]!;
    at += 1;
    if (marker === 0x00 || marker === 0xd9 || marker === 0xda) return null;
    if (marker >= 0xd0 && marker <= 0xd7) continue;
    if (at + 1 >= bytes.length) return null;
    const length = u16(bytes, at);
    if (length < 2 || at + length > bytes.length) return null;
    if (isStartOfFrame(marker)) {
      if (length < 7) return null;
      return { width: u16(bytes, at + 5), height: u16(bytes, at + 3) };
    }
    at += length;
  }
  return null;
}

/** The size of the decoded image; rejects when the file cannot be read or decoded. */
export async function decodeImageSize(file: File): Promise<ImageSize> {
  if (typeof createImageBitmap === "function") {
    let bitmap: ImageBitmap;
    try {
      bitmap = await createImageBitmap(file);
    } catch {
      throw new Error("Image decode failed");
    }
    try {
      return { width: bitmap.width, height: bitmap.height };
    } finally {
      bitmap.close();
    }
  }
  const url = await new Promise<string>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === "string" ? resolve(reader.result) : reject(new Error("Image read failed")));
    reader.onerror = () => reject(new Error("Image read failed"));
    reader.readAsDataURL(file);
  });
  return new Promise<ImageSize>((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve({ width: image.naturalWidth, height: image.naturalHeight });
    image.onerror = () => reject(new Error("Image decode failed"));
    image.src = url;
  });
}

const fits = (size: ImageSize | null): size is ImageSize =>
  size !== null &&
  size.width >= 1 &&
  size.width <= maxReferenceSide &&
  size.height >= 1 &&
  size.height <= maxReferenceSide;

/**
 * The text of the first check a reference image fails, or null. The header is read by the
 * declared type, so a file whose type lies fails; never rejects.
 */
export async function validateReferenceImage(file: File): Promise<string | null> {
  if (file.type !== "image/png" && file.type !== "image/jpeg") return wrongType;
  if (file.size > maxReferenceBytes) return tooLarge;
  if (file.size === 0) return unreadable;
  try {
    const bytes = new Uint8Array(await file.arrayBuffer());
    const header = file.type === "image/png" ? readPngSize(bytes) : readJpegSize(bytes);
    if (!fits(header)) return unreadable;
    if (!fits(await decodeImageSize(file))) return unreadable;
    return null;
  } catch {
    return unreadable;
  }
}

/** The input record sent to the native side; the file's bytes are read now. */
export async function buildGenerationInput(
  description: string,
  file: File | null,
  rightsConfirmed: boolean,
): Promise<CharacterGenerationInput> {
  const prompt = description.trim();
  return {
    prompt: prompt === "" ? null : prompt,
    referenceBytes: file ? Array.from(new Uint8Array(await file.arrayBuffer())) : null,
    referenceContentType: file ? file.type : null,
    rightsConfirmed,
  };
}
