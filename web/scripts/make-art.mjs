// Draws the built-in characters, the logo and the icons as pixel art and
// writes them as 8-bit RGBA PNGs. Run with `npm run art`; the output is
// committed. `--contact DIR` also writes contact sheets for review; `--out DIR`
// writes the same tree below DIR instead of the project.
//
// Every frame is drawn on a 64 x 64 grid and scaled up 4 times, so one art
// pixel is a crisp 4 x 4 block in the 256 x 256 frame.
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { encodePng } from "./png.mjs";

const outAt = process.argv.indexOf("--out");
// Output goes into the project unless `--out DIR` names another root.
const web = outAt > 0 ? process.argv[outAt + 1] : join(dirname(fileURLToPath(import.meta.url)), "..");
const GRID = 64;
const SCALE = 4;

const hex = (text) => {
  const v = parseInt(text.slice(1), 16);
  return [(v >> 16) & 255, (v >> 8) & 255, v & 255, 255];
};
const shade = (color, f) => color.map((c, i) => (i === 3 ? c : Math.max(0, Math.min(255, Math.round(c * f)))));

const palettes = {
  "athlete-one": {
    skin: hex("#f2c29b"),
    skinShade: hex("#d99c73"),
    hair: hex("#4a2f1f"),
    band: hex("#e8453c"),
    top: hex("#2f9e62"),
    topShade: hex("#217a4a"),
    shorts: hex("#24384f"),
    shortsShade: hex("#1a2a3c"),
    shoe: hex("#f5f5f0"),
    sole: hex("#e8453c"),
    sock: hex("#ffffff"),
    ponytail: false,
  },
  "athlete-two": {
    skin: hex("#a8704a"),
    skinShade: hex("#8a5838"),
    hair: hex("#1f1a2e"),
    band: hex("#ffd23f"),
    top: hex("#e0682b"),
    topShade: hex("#b44f1d"),
    shorts: hex("#3b3f8f"),
    shortsShade: hex("#2b2e6b"),
    shoe: hex("#3fb6e0"),
    sole: hex("#ffffff"),
    sock: hex("#ffffff"),
    ponytail: true,
  },
};

const OUTLINE = hex("#1b2420");
const EYE = hex("#1b2420");
const WHITE = hex("#ffffff");
const BLUSH = hex("#f08a8a");
const MOUTH = hex("#8c2f2f");

class Grid {
  constructor(size = GRID) {
    this.size = size;
    this.px = new Array(size * size).fill(null);
  }
  set(x, y, color) {
    x = Math.round(x);
    y = Math.round(y);
    if (x < 0 || y < 0 || x >= this.size || y >= this.size) return;
    this.px[y * this.size + x] = color;
  }
  get(x, y) {
    if (x < 0 || y < 0 || x >= this.size || y >= this.size) return null;
    return this.px[y * this.size + x];
  }
  /** Fills every pixel whose centre lies within r of the segment a-b. */
  capsule(ax, ay, bx, by, r, color) {
    const minX = Math.floor(Math.min(ax, bx) - r - 1);
    const maxX = Math.ceil(Math.max(ax, bx) + r + 1);
    const minY = Math.floor(Math.min(ay, by) - r - 1);
    const maxY = Math.ceil(Math.max(ay, by) + r + 1);
    const dx = bx - ax;
    const dy = by - ay;
    const len2 = dx * dx + dy * dy || 1;
    for (let y = minY; y <= maxY; y++) {
      for (let x = minX; x <= maxX; x++) {
        const cx = x + 0.5;
        const cy = y + 0.5;
        const t = Math.max(0, Math.min(1, ((cx - ax) * dx + (cy - ay) * dy) / len2));
        const ex = ax + t * dx - cx;
        const ey = ay + t * dy - cy;
        if (ex * ex + ey * ey <= r * r) this.set(x, y, color);
      }
    }
  }
  disc(cx, cy, r, color) {
    this.capsule(cx, cy, cx, cy, r, color);
  }
  rect(x0, y0, w, h, color) {
    for (let y = y0; y < y0 + h; y++) for (let x = x0; x < x0 + w; x++) this.set(x, y, color);
  }
  /** A dark outline around the drawing, so it reads on any desktop. */
  outline() {
    const copy = this.px.slice();
    for (let y = 0; y < this.size; y++) {
      for (let x = 0; x < this.size; x++) {
        if (copy[y * this.size + x]) continue;
        const near = [
          [1, 0],
          [-1, 0],
          [0, 1],
          [0, -1],
        ].some(([dx, dy]) => {
          const nx = x + dx;
          const ny = y + dy;
          return nx >= 0 && ny >= 0 && nx < this.size && ny < this.size && copy[ny * this.size + nx];
        });
        if (near) this.px[y * this.size + x] = OUTLINE;
      }
    }
  }
}

const rad = (deg) => (deg * Math.PI) / 180;
const along = (x, y, angleDeg, length) => [x + Math.sin(rad(angleDeg)) * length, y + Math.cos(rad(angleDeg)) * length];

/** Two-bone leg from hip to ankle with the knee bending forward (+x). */
function knee(hx, hy, ax, ay, upper, lower) {
  const dx = ax - hx;
  const dy = ay - hy;
  const d = Math.min(Math.hypot(dx, dy), upper + lower - 0.01);
  const a = (upper * upper - lower * lower + d * d) / (2 * d);
  const h = Math.sqrt(Math.max(0, upper * upper - a * a));
  const ux = dx / Math.hypot(dx, dy);
  const uy = dy / Math.hypot(dx, dy);
  const mx = hx + ux * a;
  const my = hy + uy * a;
  // Perpendicular pointing forward.
  let px = -uy;
  let py = ux;
  if (px < 0) {
    px = -px;
    py = -py;
  }
  return [mx + px * h, my + py * h];
}

const GROUND = 60;
const THIGH = 9.5;
const SHIN = 9;

/**
 * One pose: hip position, the two ankles (back = far leg, front = near leg),
 * torso lean, arm angles (degrees from hanging straight down, positive =
 * forward), elbow bend, a little head bob and the eyes.
 */
function drawCharacter(g, pal, pose) {
  const {
    hipX = 30,
    hipY = 42,
    backAnkle = [29, GROUND - 2],
    frontAnkle = [31, GROUND - 2],
    lean = 0,
    backArm = 0,
    frontArm = 0,
    backElbow = 20,
    frontElbow = 20,
    eyesClosed = false,
    headDy = 0,
    mouth = "smile",
    frontHand = null,
  } = pose;

  const torsoLen = 12;
  const [neckX, neckY] = along(hipX, hipY, 180 - lean, torsoLen);
  const shoulderX = neckX - 1.5;
  const shoulderY = neckY + 2;

  const leg = (ankle, far) => {
    const [ax, ay] = ankle;
    const [kx, ky] = knee(hipX, hipY, ax, ay, THIGH, SHIN);
    const skin = far ? pal.skinShade : pal.skin;
    g.capsule(hipX, hipY, kx, ky, 3.0, skin);
    g.capsule(kx, ky, ax, ay, 2.5, skin);
    // Sock and sneaker pointing forward.
    g.capsule(ax, ay - 1.5, ax, ay, 2.4, pal.sock);
    const shoe = far ? shade(pal.shoe, 0.82) : pal.shoe;
    g.capsule(ax - 1.5, ay + 1, ax + 3.5, ay + 1, 2.0, shoe);
    g.rect(Math.round(ax - 3), Math.round(ay + 2.6), 8, 1, pal.sole);
  };

  const arm = (angle, elbowBend, far, hand) => {
    const skin = far ? pal.skinShade : pal.skin;
    const [ex, ey] = along(shoulderX, shoulderY, angle, 7);
    const [wx, wy] = hand ?? along(ex, ey, angle + elbowBend, 6.5);
    g.capsule(shoulderX, shoulderY, ex, ey, 2.1, skin);
    g.capsule(ex, ey, wx, wy, 1.9, skin);
    g.disc(wx, wy, 2.4, skin);
    // Short sleeve over the upper arm, so the shirt still reads behind a hanging arm.
    const [cx, cy] = along(shoulderX, shoulderY, angle, 3.2);
    g.capsule(shoulderX, shoulderY, cx, cy, 2.7, far ? pal.topShade : pal.top);
  };

  // Far side first.
  arm(backArm, backElbow, true);
  leg(backAnkle, true);

  // Torso: shorts, then the tank top.
  const [waistX, waistY] = along(hipX, hipY, 180 - lean, 4);
  g.capsule(hipX, hipY, waistX, waistY, 6.4, pal.shortsShade);
  g.capsule(hipX + 0.8, hipY, waistX + 0.8, waistY, 5.6, pal.shorts);
  g.capsule(waistX, waistY, neckX, neckY + 2, 6.4, pal.topShade);
  g.capsule(waistX + 0.8, waistY, neckX + 0.8, neckY + 2, 5.6, pal.top);
  // A stripe across the chest.
  const [sx, sy] = along(hipX, hipY, 180 - lean, 9);
  g.capsule(sx - 5.6, sy, sx + 5.6, sy, 0.7, WHITE);
  g.capsule(waistX - 6, waistY - 1, waistX + 6, waistY - 1, 0.6, pal.topShade);

  leg(frontAnkle, false);

  // Head.
  const headX = neckX + 1 + lean * 0.05;
  const headY = neckY - 9 + headDy;
  g.capsule(neckX, neckY + 1, neckX, neckY - 2, 1.8, pal.skinShade);
  const R = 10;
  if (pal.ponytail) {
    g.capsule(headX - 9.5, headY - 3, headX - 13.5, headY + 6, 3.0, pal.hair);
    g.disc(headX - 9, headY - 3.5, 2.4, pal.band);
  }
  g.disc(headX, headY, R, pal.skin);
  // Hair over the back and the top of the head, with a fringe at the front.
  for (let y = -11; y <= 11; y++) {
    for (let x = -11; x <= 11; x++) {
      if ((x + 0.5) ** 2 + (y + 0.5) ** 2 > R * R) continue;
      const back = x < -3 && y < 3;
      if (y < -4 || back || (x < -7 && y < 6)) g.set(headX + x, headY + y, pal.hair);
    }
  }
  for (let x = -11; x <= 11; x++) {
    if (((x + 0.5) ** 2 + 16) <= (R + 0.6) * (R + 0.6)) {
      g.set(headX + x, headY - 5, pal.band);
      g.set(headX + x, headY - 4, pal.band);
    }
  }
  // Band knot trailing behind.
  g.set(headX - 11, headY - 4, pal.band);
  g.set(headX - 12, headY - 3, pal.band);
  g.set(headX - 12, headY - 2, pal.band);
  // Ear.
  g.rect(Math.round(headX - 3), Math.round(headY), 2, 3, pal.skinShade);
  // Face looking ahead, eye near the front of the head.
  const eyeX = Math.round(headX + 4);
  const eyeY = Math.round(headY - 1);
  if (eyesClosed) {
    g.rect(eyeX - 1, eyeY + 2, 3, 1, EYE);
  } else {
    g.rect(eyeX, eyeY, 2, 4, EYE);
    g.set(eyeX + 1, eyeY, WHITE);
  }
  g.rect(eyeX - 3, eyeY + 5, 3, 1, BLUSH);
  if (mouth === "smile") {
    g.set(eyeX, eyeY + 6, MOUTH);
    g.rect(eyeX + 1, eyeY + 7, 3, 1, MOUTH);
    g.set(eyeX + 4, eyeY + 6, MOUTH);
  } else if (mouth === "puff") {
    g.rect(eyeX + 1, eyeY + 6, 2, 2, MOUTH);
  } else {
    g.rect(eyeX + 1, eyeY + 7, 3, 1, MOUTH);
  }

  // Near arm last, over the body.
  arm(frontArm, frontElbow, false, frontHand);
  g.outline();
}

// Motions: 16 frames each.

function walkPose(i) {
  const t = (i / 16) * 2 * Math.PI;
  const stride = 7.5;
  const foot = (phase) => {
    const x = 30 + stride * Math.sin(phase);
    // Lifted while swinging forward (cos > 0).
    const lift = Math.max(0, Math.cos(phase)) * 4;
    return [x, GROUND - 2 - lift];
  };
  const bob = Math.abs(Math.cos(t)) * 1.2;
  return {
    hipX: 30,
    hipY: 40 + Math.round(1.2 - bob),
    frontAnkle: foot(t),
    backAnkle: foot(t + Math.PI),
    lean: 6,
    frontArm: -32 * Math.sin(t),
    backArm: 32 * Math.sin(t),
    frontElbow: 35,
    backElbow: 35,
    headDy: Math.round(1.2 - bob) > 0 ? 1 : 0,
  };
}

function squatPose(i) {
  // One squat: standing at frame 0, deepest at frame 8, back up by frame 15.
  const d = (1 - Math.cos((i / 16) * 2 * Math.PI)) / 2;
  return {
    hipX: 30 - 5 * d,
    hipY: 40 + 9 * d,
    frontAnkle: [31, GROUND - 2],
    backAnkle: [29, GROUND - 2],
    lean: 4 + 30 * d,
    // Arms reach forward for balance as the hips go down.
    frontArm: 8 + 82 * d,
    backArm: 2 + 80 * d,
    frontElbow: 18 - 14 * d,
    backElbow: 18 - 14 * d,
    mouth: d > 0.6 ? "puff" : "smile",
    headDy: 0,
  };
}

function idlePose(i) {
  // Warming up on the spot: two small bounces with the arms swinging, then a
  // calm moment with a blink. Frame 0 is the resting pose.
  const t = (i / 8) * 2 * Math.PI;
  const moving = i < 12;
  const dip = moving ? Math.round((1 - Math.cos(t)) * 0.9) : 0;
  const swing = moving ? Math.sin(t) : 0;
  return {
    hipX: 30,
    hipY: 40 + dip,
    headDy: 0,
    frontAnkle: [32, GROUND - 2],
    backAnkle: [28, GROUND - 2],
    lean: 2,
    frontArm: -6 + 22 * swing,
    backArm: -6 - 22 * swing,
    frontElbow: 28 + 14 * Math.abs(swing),
    backElbow: 28 + 14 * Math.abs(swing),
    eyesClosed: i === 13 || i === 14,
  };
}

function renderFrame(pal, pose) {
  const g = new Grid();
  drawCharacter(g, pal, pose);
  return g;
}

function blit(target, targetWidth, grid, ox, oy, scale) {
  for (let y = 0; y < grid.size; y++) {
    for (let x = 0; x < grid.size; x++) {
      const c = grid.px[y * grid.size + x];
      if (!c) continue;
      for (let sy = 0; sy < scale; sy++) {
        for (let sx = 0; sx < scale; sx++) {
          const o = ((oy + y * scale + sy) * targetWidth + ox + x * scale + sx) * 4;
          target[o] = c[0];
          target[o + 1] = c[1];
          target[o + 2] = c[2];
          target[o + 3] = c[3];
        }
      }
    }
  }
}

function sheet(pal, poseOf) {
  const size = GRID * SCALE * 4;
  const rgba = new Uint8Array(size * size * 4);
  for (let i = 0; i < 16; i++) {
    blit(rgba, size, renderFrame(pal, poseOf(i)), (i % 4) * GRID * SCALE, Math.floor(i / 4) * GRID * SCALE, SCALE);
  }
  return { width: size, height: size, rgba };
}

function still(pal) {
  const size = GRID * SCALE;
  const rgba = new Uint8Array(size * size * 4);
  blit(rgba, size, renderFrame(pal, idlePose(0)), 0, 0, SCALE);
  return { width: size, height: size, rgba };
}

/** Head and shoulders of the first athlete, on a rounded tile or bare, at a whole-pixel zoom. */
function badge(size, { tile, zoom }) {
  const g = new Grid(size);
  if (tile) {
    const r = size * 0.22;
    for (let y = 0; y < size; y++) {
      for (let x = 0; x < size; x++) {
        const cx = Math.min(Math.max(x + 0.5, r), size - r);
        const cy = Math.min(Math.max(y + 0.5, r), size - r);
        if ((x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r) g.set(x, y, hex("#237a4b"));
      }
    }
  }
  const portrait = new Grid(GRID);
  drawCharacter(portrait, palettes["athlete-one"], idlePose(0));
  // Centre the window on the head, a little low so the shoulders show.
  const window = size / zoom;
  const top = bounds(portrait).top;
  const ox = 31 - Math.floor(window / 2);
  const oy = top - Math.round(window * (tile ? 0.14 : 0.04));
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const c = portrait.get(ox + Math.floor(x / zoom), oy + Math.floor(y / zoom));
      if (c) g.set(x, y, c);
    }
  }
  return { width: size, height: size, rgba: toRgba(g) };
}

function bounds(g) {
  let top = g.size;
  for (let i = 0; i < g.px.length; i++) if (g.px[i]) top = Math.min(top, Math.floor(i / g.size));
  return { top };
}

function toRgba(g) {
  const rgba = new Uint8Array(g.size * g.size * 4);
  g.px.forEach((c, i) => {
    if (c) rgba.set(c, i * 4);
  });
  return rgba;
}

/**
 * Area-averaged resampling to a smaller square, in premultiplied alpha, for theme
 * sizes that are not a whole multiple of the badge's art pixels.
 */
function downscale(image, size) {
  const f = image.width / size;
  const rgba = new Uint8Array(size * size * 4);
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const sum = [0, 0, 0, 0];
      for (let sy = Math.floor(y * f); sy < Math.ceil((y + 1) * f); sy++) {
        const wy = Math.min(sy + 1, (y + 1) * f) - Math.max(sy, y * f);
        for (let sx = Math.floor(x * f); sx < Math.ceil((x + 1) * f); sx++) {
          const w = wy * (Math.min(sx + 1, (x + 1) * f) - Math.max(sx, x * f));
          const o = (sy * image.width + sx) * 4;
          const a = (image.rgba[o + 3] / 255) * w;
          for (let c = 0; c < 3; c++) sum[c] += image.rgba[o + c] * a;
          sum[3] += a;
        }
      }
      const o = (y * size + x) * 4;
      if (sum[3] > 0) for (let c = 0; c < 3; c++) rgba[o + c] = Math.round(sum[c] / sum[3]);
      rgba[o + 3] = Math.round((sum[3] / (f * f)) * 255);
    }
  }
  return { width: size, height: size, rgba };
}

/** The application icon: the window icon's badge, at a whole zoom or area-averaged from the next one up. */
function appIcon(size) {
  const zoom = Math.ceil(size / 32);
  const drawn = badge(32 * zoom, { tile: true, zoom });
  return drawn.width === size ? drawn : downscale(drawn, size);
}

function write(path, image) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, encodePng(image.width, image.height, image.rgba));
}

const motions = { walk: walkPose, squat: squatPose, idle: idlePose };
const outputs = {};
for (const [name, pal] of Object.entries(palettes)) {
  const dir = join(web, "src", "characters", name);
  write(join(dir, "canonical.png"), (outputs[`${name}/canonical`] = still(pal)));
  for (const [motion, poseOf] of Object.entries(motions)) {
    write(join(dir, `${motion}.png`), (outputs[`${name}/${motion}`] = sheet(pal, poseOf)));
  }
}
write(join(web, "src", "assets", "64x64.png"), (outputs.logo = badge(64, { tile: true, zoom: 2 })));
write(join(web, "icons", "icon-32.png"), (outputs.icon32 = appIcon(32)));
// The icon theme's other usual sizes; 32 is the window icon itself.
for (const size of [16, 24, 48, 64, 128, 256, 512]) write(join(web, "icons", `app-${size}.png`), appIcon(size));
write(join(web, "icons", "status-44.png"), (outputs.status44 = badge(44, { tile: false, zoom: 1 })));

const contactAt = process.argv.indexOf("--contact");
if (contactAt > 0) {
  const out = process.argv[contactAt + 1] ?? "/tmp/art-contact";
  mkdirSync(out, { recursive: true });
  // One row per character: its three sheets at half size on a light checker.
  for (const name of Object.keys(palettes)) {
    const w = 1536;
    const h = 512;
    const rgba = new Uint8Array(w * h * 4);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        const light = ((x >> 4) + (y >> 4)) % 2 === 0;
        const frameEdge = x % 128 === 0 || y % 128 === 0;
        rgba.set(frameEdge ? [200, 80, 80, 255] : light ? [238, 238, 238, 255] : [214, 220, 216, 255], (y * w + x) * 4);
      }
    }
    Object.keys(motions).forEach((motion, m) => {
      const src = outputs[`${name}/${motion}`];
      for (let y = 0; y < 512; y++) {
        for (let x = 0; x < 512; x++) {
          const s = (y * 2 * src.width + x * 2) * 4;
          if (src.rgba[s + 3] === 0) continue;
          rgba.set(src.rgba.subarray(s, s + 4), (y * w + m * 512 + x) * 4);
        }
      }
    });
    write(join(out, `${name}.png`), { width: w, height: h, rgba });
  }
  console.log(`contact sheets in ${out}`);
}
