// The committed artwork: what the generator draws, in the formats the pages and the shell expect.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, describe, expect, it } from "vitest";
// @ts-expect-error plain JavaScript module without types
import { decodePng } from "../../scripts/png.mjs";

interface Image {
  width: number;
  height: number;
  rgba: Uint8Array;
}

const web = fileURLToPath(new URL("../../", import.meta.url));
const files = [
  ...["athlete-one", "athlete-two"].flatMap((c) =>
    ["canonical", "walk", "squat", "idle"].map((m) => `src/characters/${c}/${m}.png`),
  ),
  "src/assets/64x64.png",
  "icons/icon-32.png",
  "icons/status-44.png",
  ...[16, 24, 48, 64, 128, 256, 512].map((size) => `icons/app-${size}.png`),
];
const load = (file: string): Image => decodePng(readFileSync(join(web, file)));

/** Bounds of the opaque pixels of frame `index` of a 4 x 4 sheet (or of the whole image). */
function bounds(image: Image, index?: number) {
  const cell = index === undefined ? image.width : image.width / 4;
  const ox = index === undefined ? 0 : (index % 4) * cell;
  const oy = index === undefined ? 0 : Math.floor(index / 4) * cell;
  let top = Infinity, bottom = -1, left = Infinity, right = -1;
  for (let y = 0; y < cell; y++) {
    for (let x = 0; x < cell; x++) {
      if (image.rgba[((oy + y) * image.width + ox + x) * 4 + 3] === 0) continue;
      top = Math.min(top, y);
      bottom = Math.max(bottom, y);
      left = Math.min(left, x);
      right = Math.max(right, x);
    }
  }
  return { top, bottom, left, right, cell };
}

function frameBytes(image: Image, index: number): string {
  const cell = image.width / 4;
  const rows: string[] = [];
  for (let y = 0; y < cell; y += 4) {
    const start = ((Math.floor(index / 4) * cell + y) * image.width + (index % 4) * cell) * 4;
    rows.push(Buffer.from(image.rgba.subarray(start, start + cell * 4)).toString("base64"));
  }
  return rows.join("");
}

const out = mkdtempSync(join(tmpdir(), "tovarindle-art-"));
afterAll(() => rmSync(out, { recursive: true, force: true }));

describe("artwork", () => {
  it("is exactly what the committed generator draws", () => {
    execFileSync(process.execPath, [join(web, "scripts/make-art.mjs"), "--out", out]);
    for (const file of files) expect(readFileSync(join(out, file)).equals(readFileSync(join(web, file))), file).toBe(true);
  });

  it("uses the fixed sizes and 8-bit RGBA without interlacing", () => {
    const expected: Record<string, number> = { canonical: 256, walk: 1024, squat: 1024, idle: 1024 };
    for (const file of files) {
      const name = file.replace(/^.*\//, "").replace(".png", "");
      const size = expected[name] ?? Number(name.match(/\d+/)![0]);
      const png = decodePng(readFileSync(join(web, file)));
      expect([png.width, png.height, png.bitDepth, png.colorType, png.interlace], file).toEqual([size, size, 8, 6, 0]);
    }
  });

  it.each(["athlete-one", "athlete-two"])("%s: every frame stands whole inside its cell on a transparent ground", (character) => {
    for (const motion of ["walk", "squat", "idle"]) {
      const sheet = load(`src/characters/${character}/${motion}.png`);
      for (let i = 0; i < 16; i++) {
        const b = bounds(sheet, i);
        expect(b.bottom, `${motion} ${i}`).toBeGreaterThan(0);
        expect(b.top > 0 && b.left > 0 && b.right < b.cell - 1 && b.bottom < b.cell - 1, `${motion} ${i}`).toBe(true);
        // Feet on one ground line in every frame of the squat and idle.
        if (motion !== "walk") expect(b.bottom, `${motion} ${i}`).toBe(bounds(load(`src/characters/${character}/squat.png`), 0).bottom);
      }
    }
  });

  it.each(["athlete-one", "athlete-two"])("%s: the squat starts standing, bottoms out mid-sheet, and each motion moves", (character) => {
    const squat = load(`src/characters/${character}/squat.png`);
    const idle = load(`src/characters/${character}/idle.png`);
    const walk = load(`src/characters/${character}/walk.png`);
    const tops = Array.from({ length: 16 }, (_, i) => bounds(squat, i).top);
    // Frame 0 is the standing pose, as tall as the idle pose held under the HUD.
    expect(tops[0]).toBe(bounds(idle, 0).top);
    expect(Math.max(...tops)).toBe(tops[8]);
    expect(tops[8]! - tops[0]!).toBeGreaterThan(24);
    // A walk never repeats a frame within its cycle; idle and squat change over the loop.
    const walkFrames = new Set(Array.from({ length: 16 }, (_, i) => frameBytes(walk, i)));
    expect(walkFrames.size).toBe(16);
    expect(new Set(Array.from({ length: 16 }, (_, i) => frameBytes(idle, i))).size).toBeGreaterThan(4);
    // The preview is the resting pose.
    const still = load(`src/characters/${character}/canonical.png`);
    expect(bounds(still)).toEqual({ ...bounds(idle, 0), cell: 256 });
  });

  it("draws the theme icons as the window icon's picture at whole zooms", () => {
    const window = load("icons/icon-32.png");
    for (const size of [64, 128, 256, 512]) {
      const icon = load(`icons/app-${size}.png`);
      const view = new DataView(icon.rgba.buffer, icon.rgba.byteOffset);
      const source = new DataView(window.rgba.buffer, window.rgba.byteOffset);
      const zoom = size / 32;
      const differing: string[] = [];
      for (let y = 0; y < size; y++) {
        for (let x = 0; x < size; x++) {
          const sx = Math.floor(x / zoom);
          const sy = Math.floor(y / zoom);
          // The rounded corners are drawn at each size's own resolution.
          if (Math.min(sx, 31 - sx) < 8 && Math.min(sy, 31 - sy) < 8) continue;
          if (view.getUint32((y * size + x) * 4) !== source.getUint32((sy * 32 + sx) * 4)) differing.push(`${x},${y}`);
        }
      }
      expect(differing.slice(0, 5), `app-${size}.png`).toEqual([]);
    }
  });

  it("gives the two characters different looks", () => {
    expect(frameBytes(load("src/characters/athlete-one/idle.png"), 0)).not.toBe(
      frameBytes(load("src/characters/athlete-two/idle.png"), 0),
    );
  });
});
