// The reminder page in a real engine: built files, production policy, fake bridge.
import { mkdirSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { installFakeBridge } from "../../src/testing/fakeBridge";
import { launchChromium, recordViolations, serveDist, type Browser, type StaticServer } from "./harness";

const ID = "1d7b8a52-3f0c-4d2e-8b1a-6c5e4f3a2b10";
export const screenshotDir = process.env.TOVARINDLE_SCREENSHOT_DIR ?? join(tmpdir(), "tovarindle-screenshots");

let server: StaticServer;
let browser: Browser;

beforeAll(async () => {
  mkdirSync(screenshotDir, { recursive: true });
  server = await serveDist();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

type Size = "small" | "big";
const command = (phase: string, size: Size = "small") => ({
  reminderId: ID,
  phase,
  preview: false,
  characterSize: size,
  squatCycles: phase === "squatting" ? 10 : 0,
});

async function openReminder(size: Size = "small", assets?: unknown): Promise<Page> {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 288, height: size === "small" ? 184 : 312 });
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  (page as Page & { errors?: string[] }).errors = errors;
  await page.addInitScript({ content: recordViolations });
  await page.addInitScript({
    content: `(${installFakeBridge.toString()})(window);
      window.__fakeShell.handle("get_current_reminder_animation_command", () => null);
      ${assets ? `window.__fakeShell.handle("get_selected_character_assets", () => (${JSON.stringify({ assets, warning: null })}));` : ""}`,
  });
  await page.goto(`${server.origin}/reminder.html`);
  await page.waitForFunction(() => window.__fakeShell!.listenerCount("reminder-animation-command") === 1);
  await page.waitForFunction(() => window.__fakeShell!.callsOf("get_current_reminder_animation_command").length === 1);
  return page;
}

async function show(page: Page, phase: string, size: Size = "small") {
  await page.evaluate((c) => window.__fakeShell!.emit("reminder-animation-command", c), command(phase, size));
  // A walk-in starts once its sheet is decoded.
  await page.waitForSelector(`section[data-phase="${phase}"]:not(.reminder-panel--waiting)`);
}

/** The walk-in's length: 1400 ms less what it waited for its sheet. */
const walkInLength = (page: Page) =>
  page.evaluate(() => Number(document.querySelector("section")!.getAnimations()[0]!.effect!.getTiming().duration));

interface SpriteState {
  animations: Array<{ name: string; duration: number; iterations: number; fill: string; easing: string }>;
  transform: string;
  width: number;
  height: number;
  rendering: string;
  hudOpacity: string;
}

function readSprite(page: Page): Promise<SpriteState> {
  return page.evaluate(() => {
    const sprite = document.querySelector(".pixel-character") as HTMLElement;
    const timing = (a: Animation) => {
      const t = (a.effect as KeyframeEffect).getTiming();
      return {
        name: (a as CSSAnimation).animationName,
        duration: Number(t.duration),
        iterations: Number(t.iterations),
        fill: String(t.fill),
        easing: String(t.easing),
      };
    };
    const style = getComputedStyle(sprite);
    return {
      animations: sprite.getAnimations().map(timing),
      transform: style.transform,
      width: sprite.offsetWidth,
      height: sprite.offsetHeight,
      rendering: style.imageRendering,
      hudOpacity: getComputedStyle(document.querySelector(".reminder-hud")!).opacity,
    };
  });
}

/** Frame index shown by the sprite with its animation paused at `ms` (null: no animation). */
function frameAt(page: Page, ms: number | null): Promise<number> {
  return page.evaluate((time) => {
    const sprite = document.querySelector(".pixel-character") as HTMLElement;
    for (const animation of document.getAnimations()) {
      animation.pause();
      if (time !== null && (animation.effect as KeyframeEffect).target === sprite) animation.currentTime = time;
    }
    const [x, y] = getComputedStyle(sprite).backgroundPosition.split(" ").map((v) => parseFloat(v));
    return Math.round(y! / 33.333) * 4 + Math.round(x! / 33.333);
  }, ms);
}

const sequence = (count: number, frameMs: number) =>
  Array.from({ length: count }, (_, k) => k * frameMs + frameMs / 2);

describe("reminder page in Chromium", () => {
  it.each([
    // phase, sprite animation (duration, iterations, fill), mirrored, frames sampled across one run
    ["walkingIn", { duration: 1400, iterations: 1, fill: "both" }, true, 87.5],
    ["revealingHud", null, true, 0],
    ["squatting", { duration: 1000, iterations: 10, fill: "none" }, true, 62.5],
    ["idle", { duration: 1600, iterations: Infinity, fill: "none" }, true, 100],
    ["hidingHud", null, true, 0],
    ["walkingOut", { duration: 1400, iterations: 1, fill: "both" }, false, 87.5],
  ] as const)("%s: timing, frames and mirroring", async (phase, timing, mirrored, frameMs) => {
    const page = await openReminder();
    await show(page, phase);
    const state = await readSprite(page);
    if (timing === null) {
      expect(state.animations).toEqual([]);
      expect(await frameAt(page, null)).toBe(0);
    } else {
      expect(state.animations).toHaveLength(1);
      expect(state.animations[0]).toMatchObject({ name: "pixel-sprite-sixteen-frames", ...timing });
      const frames = [];
      for (const t of sequence(16, frameMs)) frames.push(await frameAt(page, t));
      expect(frames).toEqual([...Array(16).keys()]);
    }
    expect(state.transform).toBe(mirrored ? "matrix(-1, 0, 0, 1, 0, 0)" : "none");
    expect(state.rendering).toBe("pixelated");
    expect(state.hudOpacity).toBe(["walkingIn", "hidingHud", "walkingOut"].includes(phase) ? "0" : "1");
    expect(await page.evaluate(() => (window as any).__violations)).toEqual([]);
    expect((page as any).errors).toEqual([]);
    await page.close();
  });

  it("ends the walks on frame 15 and the ten squats on frame 0", async () => {
    const page = await openReminder();
    await show(page, "walkingIn");
    expect(await frameAt(page, 1400)).toBe(15);
    await show(page, "squatting");
    expect(await frameAt(page, 9999)).toBe(15);
    expect(await frameAt(page, 10_000)).toBe(0);
    await show(page, "walkingOut");
    expect(await frameAt(page, 5000)).toBe(15);
    await page.close();
  });

  it("moves the section in from the right and out to the right", async () => {
    const page = await openReminder();
    await show(page, "walkingIn");
    const at = (ms: number) =>
      page.evaluate((time) => {
        const section = document.querySelector("section")!;
        for (const a of section.getAnimations()) {
          a.pause();
          a.currentTime = time;
        }
        return new DOMMatrix(getComputedStyle(section).transform).m41;
      }, ms);
    const walk = await walkInLength(page);
    expect(walk).toBeGreaterThan(1000);
    expect(walk).toBeLessThanOrEqual(1400);
    expect(await at(0)).toBe(192);
    expect(await at(walk / 2)).toBeCloseTo(96, 0);
    expect(await at(walk)).toBe(0);
    await show(page, "walkingOut");
    expect(await at(0)).toBe(0);
    expect(await at(1400)).toBeCloseTo(288 * 1.15, 0);
    await page.close();
  });

  it.each([
    ["small", 128, 192],
    ["big", 256, 256],
  ] as const)("a %s character is %i px square and enters from %i px", async (size, px, offset) => {
    const page = await openReminder(size);
    await show(page, "walkingIn", size);
    const state = await readSprite(page);
    expect([state.width, state.height]).toEqual([px, px]);
    const start = await page.evaluate(() => {
      const section = document.querySelector("section")!;
      const a = section.getAnimations()[0]!;
      a.pause();
      a.currentTime = 0;
      return new DOMMatrix(getComputedStyle(section).transform).m41;
    });
    expect(start).toBe(offset);
    await page.close();
  });

  it.each([
    ["small", 192],
    ["big", 256],
  ] as const)("a %s exit begun mid walk-in holds the section there and walks out from it at the usual speeds", async (size, entry) => {
    const page = await openReminder(size);
    await show(page, "walkingIn", size);
    // The section's offset with its animation paused at `ms` (null: as it is).
    const x = (ms: number | null) =>
      page.evaluate((time) => {
        const section = document.querySelector("section")!;
        for (const a of section.getAnimations()) {
          a.pause();
          if (time !== null) a.currentTime = time;
        }
        return new DOMMatrix(getComputedStyle(section).transform).m41;
      }, ms);
    const held = entry * (1 - 500 / (await walkInLength(page)));
    expect(await x(500)).toBeCloseTo(held, 1);
    await show(page, "hidingHud", size);
    expect(await x(null)).toBeCloseTo(held, 1);
    await show(page, "walkingOut", size);
    const reach = 288 * 1.15;
    const duration = await page.evaluate(() => Number(document.querySelector("section")!.getAnimations()[0]!.effect!.getTiming().duration));
    expect(duration).toBe(Math.round(1400 * (1 - held / reach)));
    // Read in one go: the page stops drawing a walk-out that has ended, and its fallback
    // counts real time.
    const frames = (length: number) => Array.from({ length: Math.floor(length / (1000 / 60)) + 1 }, (_, k) => (k * 1000) / 60);
    const course = (times: number[]) =>
      page.evaluate((ts) => {
        const section = document.querySelector("section")!;
        return ts.map((time) => {
          for (const a of section.getAnimations()) {
            a.pause();
            a.currentTime = time;
          }
          return new DOMMatrix(getComputedStyle(section).transform).m41;
        });
      }, times);
    const steps = (at: number[]) => at.slice(1).map((v, k) => v - at[k]!);
    const heldCourse = await course([...frames(duration), duration]);
    expect(heldCourse[0]).toBeCloseTo(held, 1);
    expect(heldCourse.at(-1)).toBeCloseTo(reach, 1);
    // Frame by frame (60 Hz) it never moves further than the usual walk-out's largest step.
    const held_steps = steps(heldCourse.slice(0, -1));
    expect(Math.min(...held_steps)).toBeGreaterThanOrEqual(0);
    await show(page, "walkingIn", size);
    await show(page, "revealingHud", size);
    await show(page, "hidingHud", size);
    await show(page, "walkingOut", size);
    const usual = steps(await course(frames(1400)));
    // (its length is rounded to the millisecond)
    expect(Math.max(...held_steps)).toBeLessThanOrEqual(Math.max(...usual) + 0.05);
    expect(await page.evaluate(() => (window as any).__violations)).toEqual([]);
    expect((page as any).errors).toEqual([]);
    await page.close();
  });

  it("lets a running walk-in that an exit interrupts go on along its line and stand 64 ms on, where the exit holds it", async () => {
    const page = await openReminder();
    await show(page, "walkingIn");
    // How far the walk had come when the exit came (the same task, the same animation time).
    const answered = await page.evaluate((c) => {
      window.__fakeShell!.emit("reminder-animation-command", c);
      return Number(document.querySelector("section")!.getAnimations()[0]!.currentTime);
    }, command("hidingHud"));
    // The walk's keyframes now, played on a stand-in so that the page's own walk runs on.
    const walk = await page.evaluate(() => {
      const section = document.querySelector("section")!;
      const effect = section.getAnimations()[0]!.effect as KeyframeEffect;
      const duration = Number(effect.getTiming().duration);
      const standIn = document.createElement("div");
      document.body.append(standIn);
      const played = standIn.animate(effect.getKeyframes(), { duration, fill: "both" });
      played.pause();
      const course: Array<[number, number]> = [];
      for (let t = 0; t <= duration; t += 10) {
        played.currentTime = t;
        course.push([t, new DOMMatrix(getComputedStyle(standIn).transform).m41]);
      }
      standIn.remove();
      return { phase: section.dataset.phase, duration, course };
    });
    expect(walk.phase).toBe("walkingIn");
    const line = (t: number) => 192 * (1 - t / walk.duration);
    const stand = walk.course.at(-1)![1];
    const stop = walk.duration * (1 - stand / 192);
    expect(stop).toBeCloseTo(answered + 64, 0);
    for (const [t, x] of walk.course) expect(x).toBeCloseTo(t < stop ? line(t) : stand, 1);
    await page.waitForSelector(`section[data-phase="hidingHud"]`);
    expect(await page.evaluate(() => new DOMMatrix(getComputedStyle(document.querySelector("section")!).transform).m41)).toBeCloseTo(stand, 3);
    expect((page as any).errors).toEqual([]);
    await page.close();
  });

  it("draws an exit from the later phases exactly as the standing walk-out", async () => {
    const page = await openReminder();
    for (const phase of ["walkingIn", "revealingHud", "squatting", "idle", "hidingHud"]) await show(page, phase);
    const course = () =>
      page.evaluate(() => {
        const section = document.querySelector("section")!;
        const reference = document.createElement("div");
        reference.style.width = `${section.offsetWidth}px`;
        document.body.append(reference);
        // The walk-out as it was drawn before exits could begin mid walk-in.
        const usual = reference.animate([{ transform: "translateX(0)" }, { transform: "translateX(115%)" }], {
          duration: 1400,
          easing: "cubic-bezier(0.7, 0, 0.78, 0.2)",
          fill: "both",
        });
        const a = section.getAnimations()[0];
        const out: Array<[number, number]> = [];
        for (let t = 0; t <= 1400; t += 50) {
          usual.pause();
          usual.currentTime = t;
          if (a) {
            a.pause();
            a.currentTime = t;
          }
          const m41 = (e: Element) => new DOMMatrix(getComputedStyle(e).transform).m41;
          out.push([m41(section), a ? m41(reference) : 0]);
        }
        reference.remove();
        return { style: section.getAttribute("style"), out };
      });
    const hiding = await course();
    expect(hiding.style).toBeNull();
    for (const [x] of hiding.out) expect(x).toBe(0);
    await show(page, "walkingOut");
    const walking = await course();
    expect(walking.style).toBeNull();
    for (const [x, usual] of walking.out) expect(x).toBeCloseTo(usual, 3);
    await page.close();
  });

  it("reports the end of the walk-out once, after the real animation ends", async () => {
    const page = await openReminder();
    await show(page, "idle");
    await page.getByRole("button", { name: "Log 10 squats" }).click();
    expect(await page.evaluate(() => window.__fakeShell!.callsOf("respond_to_reminder").map((c) => c.args))).toEqual([
      { reminderId: ID, response: "log" },
    ]);
    await show(page, "hidingHud");
    await show(page, "walkingOut");
    await page.waitForFunction(() => window.__fakeShell!.emitted("reminder-panel-hidden").length > 0);
    await page.waitForTimeout(600);
    expect(await page.evaluate(() => window.__fakeShell!.emitted("reminder-panel-hidden"))).toEqual([{ reminderId: ID }]);
    await page.close();
  });

  it("draws a custom character from PNG data URLs under the policy", async () => {
    const dataUrl = (file: string) =>
      `data:image/png;base64,${readFileSync(new URL(`../../src/characters/athlete-two/${file}.png`, import.meta.url)).toString("base64")}`;
    const page = await openReminder("small", {
      kind: "custom",
      characterId: "5b0c7e1a-9d2f-4a3b-8c6d-1e2f3a4b5c6d",
      displayName: "Custom",
      canonicalUrl: dataUrl("canonical"),
      walkUrl: dataUrl("walk"),
      idleUrl: dataUrl("idle"),
      squatUrl: dataUrl("squat"),
    });
    await page.waitForFunction(() => window.__fakeShell!.callsOf("get_selected_character_assets").length >= 2);
    await show(page, "idle");
    const drawn = await page.evaluate(() => {
      const sprite = document.querySelector(".pixel-character") as HTMLElement;
      return { id: sprite.dataset.assetId, image: getComputedStyle(sprite).backgroundImage.slice(0, 32) };
    });
    expect(drawn).toEqual({ id: "5b0c7e1a-9d2f-4a3b-8c6d-1e2f3a4b5c6d", image: 'url("data:image/png;base64,iVBOR' });
    expect(await page.evaluate(() => (window as any).__violations)).toEqual([]);
    await page.close();
  });

  it("takes a screenshot of the panel in each phase", async () => {
    for (const size of ["small", "big"] as const) {
      const page = await openReminder(size);
      // Pause every phase at a telling moment: mid-walk, the held frame, the deepest squat.
      const moments: Array<[string, number | null]> = [
        ["walkingIn", 700],
        ["revealingHud", null],
        ["squatting", 3500],
        ["idle", 250],
        ["hidingHud", null],
        ["walkingOut", 350],
      ];
      for (const [phase, ms] of moments) {
        await show(page, phase, size);
        await page.evaluate((time) => {
          for (const a of document.getAnimations()) {
            a.pause();
            if (time !== null) a.currentTime = time;
          }
        }, ms);
        await page.screenshot({ path: join(screenshotDir, `reminder-${size}-${phase}.png`), omitBackground: true });
      }
      await page.close();
    }
  });
});

describe("both pages in Chromium", () => {
  it.each(["index.html", "reminder.html"])("%s loads under the policy and takes the dark tokens", async (file) => {
    const page = await browser.context.newPage();
    await page.emulateMedia({ colorScheme: "dark" });
    await page.addInitScript({ content: recordViolations });
    await page.addInitScript({ content: `(${installFakeBridge.toString()})(window);` });
    await page.goto(`${server.origin}/${file}`);
    await page.waitForLoadState("networkidle");
    const tokens = await page.evaluate(() => {
      const style = getComputedStyle(document.documentElement);
      return [style.getPropertyValue("--color-canvas"), style.getPropertyValue("--color-accent")];
    });
    expect(tokens).toEqual(["#101814", "#5fc78c"]);
    expect(await page.evaluate(() => (window as any).__violations)).toEqual([]);
    // The policy is really in force: an inline script is refused.
    const ran = await page.evaluate(async () => {
      const script = document.createElement("script");
      script.textContent = "window.__inlineRan = true";
      document.head.append(script);
      await new Promise((resolve) => setTimeout(resolve, 50));
      return [(window as any).__inlineRan === true, (window as any).__violations.length];
    });
    expect(ran).toEqual([false, 1]);
    await page.close();
  });
});
