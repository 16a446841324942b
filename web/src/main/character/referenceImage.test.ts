import { afterEach, describe, expect, it, vi } from "vitest";
import {
  buildGenerationInput,
  decodeImageSize,
  descriptionError,
  maxReferenceBytes,
  readJpegSize,
  readPngSize,
  validateReferenceImage,
} from "./referenceImage";
import { jpegBytes, pngHeader, segment, startOfFrame, app0 } from "./fixtures";

afterEach(() => {
  vi.unstubAllGlobals();
});

function file(bytes: number[] | Uint8Array, type: string, size?: number): File {
  const body = new Uint8Array(size ?? bytes.length);
  body.set(bytes.slice(0, body.length));
  return new File([body], "reference", { type });
}

/** A platform decoder answering with one size, or failing; records that bitmaps were released. */
function stubDecoder(answer: { width: number; height: number } | "fails") {
  const close = vi.fn();
  const decode = vi.fn(async () => {
    if (answer === "fails") throw new DOMException("The source image could not be decoded.", "InvalidStateError");
    return { ...answer, close };
  });
  vi.stubGlobal("createImageBitmap", decode);
  return { decode, close };
}

describe("readPngSize", () => {
  it.each([
    ["a PNG", pngHeader(640, 480), { width: 640, height: 480 }],
    ["the largest sizes", pngHeader(0xffffffff, 1), { width: 0xffffffff, height: 1 }],
    ["fewer than 24 bytes", pngHeader(640, 480).slice(0, 23), null],
    ["a changed signature byte", [0, ...pngHeader(640, 480).slice(1)], null],
    ["an IHDR length other than 13", pngHeader(640, 480, { length: 14 }), null],
    ["another first chunk", pngHeader(640, 480, { type: "iCCP" }), null],
  ])("reads %s", (_name, bytes, size) => {
    expect(readPngSize(new Uint8Array(bytes))).toEqual(size);
  });
});

describe("readJpegSize", () => {
  const soi = [0xff, 0xd8];
  it.each([
    ["an APP0 segment, then a baseline start of frame", jpegBytes(800, 600), { width: 800, height: 600 }],
    ["a progressive start of frame", [...soi, ...startOfFrame(0xc2, 17, 9)], { width: 17, height: 9 }],
    ["fill bytes and a restart marker before the frame", [...soi, 0xff, 0xff, 0xff, 0xd3, ...startOfFrame(0xc1, 5, 6)], { width: 5, height: 6 }],
    ["a Huffman table (C4) that is not a frame", [...soi, ...segment(0xc4, [0, 0, 0, 0, 0, 0]), ...startOfFrame(0xc0, 3, 4)], { width: 3, height: 4 }],
    ["a start of scan before any frame", [...soi, ...app0, ...segment(0xda, [1, 1, 0, 0, 0x3f, 0]), ...startOfFrame(0xc0, 3, 4)], null],
    ["an end of image before any frame", [...soi, ...app0, 0xff, 0xd9, ...startOfFrame(0xc0, 3, 4)], null],
    ["a zero marker", [...soi, 0xff, 0x00, ...startOfFrame(0xc0, 3, 4)], null],
    ["a segment length below 2", [...soi, 0xff, 0xe1, 0, 1, ...startOfFrame(0xc0, 3, 4)], null],
    ["a segment running past the end", [...soi, 0xff, 0xe1, 0x7f, 0xff, ...startOfFrame(0xc0, 3, 4)], null],
    ["a frame segment shorter than 7", [...soi, 0xff, 0xc0, 0, 6, 8, 0, 3, 0, 4, 0, 0], null],
    ["no start marker", [0xff, 0xd9, ...startOfFrame(0xc0, 3, 4)], null],
    ["fewer than 11 bytes", [...soi, 0xff, 0xc0, 0, 4, 8, 0, 3], null],
    ["segments that end without a frame", [...soi, ...app0], null],
  ])("reads %s", (_name, bytes, size) => {
    expect(readJpegSize(new Uint8Array(bytes))).toEqual(size);
  });
});

describe("descriptionError", () => {
  it.each([
    ["600 emoji", "😀".repeat(600), null],
    ["601 letters", "a".repeat(601), "Description must be 600 characters or fewer."],
    ["600 letters with surrounding spaces counted", ` ${"a".repeat(599)} `, "Description must be 600 characters or fewer."],
    ["an empty text", "", null],
  ])("%s", (_name, text, error) => {
    expect(descriptionError(text)).toBe(error);
  });
});

describe("validateReferenceImage", () => {
  const unreadable = "Reference image could not be read.";
  it.each([
    ["a PNG", file(pngHeader(640, 480), "image/png"), { width: 640, height: 480 }, null],
    ["a JPEG", file(jpegBytes(800, 600), "image/jpeg"), { width: 800, height: 600 }, null],
    ["a PNG of exactly 8 MiB", file(pngHeader(4096, 4096), "image/png", maxReferenceBytes), { width: 4096, height: 4096 }, null],
    ["a PNG one byte over 8 MiB", file(pngHeader(10, 10), "image/png", maxReferenceBytes + 1), { width: 10, height: 10 }, "Reference image must be 8 MB or smaller."],
    ["a GIF", file([0x47, 0x49, 0x46, 0x38, 0x39, 0x61], "image/gif"), { width: 1, height: 1 }, "Choose a PNG or JPEG image."],
    ["a file without a type", file(pngHeader(10, 10), ""), { width: 10, height: 10 }, "Choose a PNG or JPEG image."],
    ["an empty PNG", file([], "image/png"), { width: 1, height: 1 }, unreadable],
    ["a PNG labelled as a JPEG", file(pngHeader(10, 10), "image/jpeg"), { width: 10, height: 10 }, unreadable],
    ["a JPEG labelled as a PNG", file(jpegBytes(10, 10), "image/png"), { width: 10, height: 10 }, unreadable],
    ["a header of width 0", file(pngHeader(0, 10), "image/png"), { width: 0, height: 10 }, unreadable],
    ["a header of 4,097 x 10", file(pngHeader(4097, 10), "image/png"), { width: 4097, height: 10 }, unreadable],
    ["a JPEG header of 10 x 4,097", file(jpegBytes(10, 4097), "image/jpeg"), { width: 10, height: 4097 }, unreadable],
    ["a header that decodes larger", file(pngHeader(100, 100), "image/png"), { width: 5000, height: 100 }, unreadable],
    ["a header that does not decode", file(pngHeader(100, 100), "image/png"), "fails" as const, unreadable],
  ])("%s", async (_name, reference, decoded, error) => {
    stubDecoder(decoded);
    expect(await validateReferenceImage(reference)).toBe(error);
  });

  it("refuses a header out of range without decoding, and releases every bitmap it decoded", async () => {
    const { decode, close } = stubDecoder({ width: 100, height: 100 });
    expect(await validateReferenceImage(file(pngHeader(4097, 10), "image/png"))).toBe(unreadable);
    expect(decode).not.toHaveBeenCalled();
    expect(await validateReferenceImage(file(pngHeader(100, 100), "image/png"))).toBeNull();
    expect(close).toHaveBeenCalledTimes(1);
  });

  it("answers unreadable, never rejects, when the file cannot be read", async () => {
    const reference = file(pngHeader(10, 10), "image/png");
    reference.arrayBuffer = () => Promise.reject(new DOMException("gone", "NotReadableError"));
    await expect(validateReferenceImage(reference)).resolves.toBe(unreadable);
  });
});

describe("decodeImageSize without a platform bitmap decoder", () => {
  it.each([
    ["loads", { width: 12, height: 34 }],
    ["fails", "Image decode failed"],
  ] as const)("takes the image element's natural size when it %s", async (outcome, expected) => {
    vi.stubGlobal("createImageBitmap", undefined);
    class LoadingImage {
      naturalWidth = 12;
      naturalHeight = 34;
      onload: (() => void) | null = null;
      onerror: (() => void) | null = null;
      set src(url: string) {
        expect(url.startsWith("data:image/png;base64,")).toBe(true);
        setTimeout(() => (outcome === "loads" ? this.onload?.() : this.onerror?.()), 0);
      }
    }
    vi.stubGlobal("Image", LoadingImage);
    const decoding = decodeImageSize(file(pngHeader(12, 34), "image/png"));
    if (typeof expected === "string") await expect(decoding).rejects.toThrow(expected);
    else await expect(decoding).resolves.toEqual(expected);
  });
});

describe("buildGenerationInput", () => {
  it.each([
    ["a trimmed description and an image", "  A knight  \n", file([1, 2, 255], "image/png"), { prompt: "A knight", referenceBytes: [1, 2, 255], referenceContentType: "image/png" }],
    ["spaces only and an image", "   ", file([9], "image/jpeg"), { prompt: null, referenceBytes: [9], referenceContentType: "image/jpeg" }],
    ["a description alone", "Robot", null, { prompt: "Robot", referenceBytes: null, referenceContentType: null }],
  ])("sends %s with all four keys", async (_name, description, reference, expected) => {
    expect(await buildGenerationInput(description, reference, true)).toEqual({ ...expected, rightsConfirmed: true });
  });
});
