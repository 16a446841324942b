// The main window in a real engine: built files, production policy, fake bridge with a small
// stateful native side.
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { installFakeBridge } from "../../src/testing/fakeBridge";
import { expectClean, expectNothingClipped, openPage, useServedBrowser } from "./harness";
import type { ServedPage } from "./harness";
import { installMainNative } from "./mainNative";
import type { FakeOptions } from "./mainNative";

const screenshotDir = process.env.TOVARINDLE_SCREENSHOT_DIR ?? join(tmpdir(), "tovarindle-screenshots");

const served = useServedBrowser({ beforeAll, afterAll });
beforeAll(() => {
  mkdirSync(screenshotDir, { recursive: true });
});

async function openMain(
  size: { width: number; height: number },
  colorScheme: "light" | "dark",
  options: FakeOptions,
  reducedMotion: "reduce" | "no-preference" = "reduce",
): Promise<ServedPage> {
  const states: Record<string, string | undefined> = { pending: ".loading-indicator", fail: ".state-mark" };
  const ready = states[options.dashboard ?? "ok"];
  return openPage(served, {
    size,
    colorScheme,
    reducedMotion,
    script: `(${installFakeBridge.toString()})(window);
      (${installMainNative.toString()})(window, ${JSON.stringify(options)});`,
    ready: ready ?? (options.onboardingCompleted ? ".app-shell" : ".onboarding-card"),
  });
}

describe("main window", () => {
  it("takes a first-run user through onboarding to Today with the keyboard alone", async () => {
    const page = await openMain({ width: 440, height: 680 }, "light", { onboardingCompleted: false, withUpdate: false });
    const press = async (key: string, times = 1) => {
      for (let i = 0; i < times; i++) await page.keyboard.press(key);
    };
    const focused = () =>
      page.evaluate(() => {
        const element = document.activeElement as HTMLElement;
        return element.getAttribute("aria-label") ?? element.textContent?.trim() ?? "";
      });

    // Reaches a control by Tab alone (Shift+Tab when it lies before the focus).
    const tabTo = async (label: string, key = "Tab") => {
      for (let i = 0; i < 40 && (await focused()) !== label; i++) await press(key);
      expect(await focused()).toBe(label);
    };

    await tabTo("Continue");
    // A focused control shows its focus ring.
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement as Element).outlineStyle);
    expect(outline).not.toBe("none");
    await press("Enter");
    await page.getByRole("heading", { name: "Choose your schedule" }).waitFor();

    // Monday off, Sunday on, interval 60.
    await tabTo("Monday", "Shift+Tab");
    // The day's checkbox is invisible; its option carries the focus ring and covers the option.
    const option = await page.evaluate(() => {
      const input = document.activeElement as HTMLElement;
      const label = input.closest(".weekday-option") as HTMLElement;
      const [a, b] = [input.getBoundingClientRect(), label.getBoundingClientRect()];
      return { outline: getComputedStyle(label).outlineStyle, covers: a.width >= b.width - 2 && a.height >= b.height - 2 };
    });
    expect(option).toEqual({ outline: "solid", covers: true });
    await page.screenshot({ path: join(screenshotDir, "main-focus-weekday.png") });
    await press("Space");
    await tabTo("Sunday");
    await press("Space");
    await tabTo("Reminder interval");
    await page.getByLabel("Reminder interval").selectOption("60");
    await tabTo("Continue");
    await press("Enter");

    await page.getByRole("heading", { name: "Launch at Login" }).waitFor();
    await tabTo("Launch Tovarindle at Login", "Shift+Tab");
    await press("Space");
    await page.waitForFunction(() => window.__fakeShell!.callsOf("set_launch_at_login").length === 1);
    await tabTo("Continue");
    await press("Enter");

    await page.getByRole("heading", { name: "Try the reminder" }).waitFor();
    await tabTo("Finish");
    await tabTo("Play Preview", "Shift+Tab");
    await press("Enter");
    await page.waitForFunction(() => window.__fakeShell!.callsOf("play_reminder_preview").length === 1);
    await tabTo("Finish");
    await press("Enter");

    await page.getByRole("heading", { name: "0 squat snacks today" }).waitFor();
    const saved = await page.evaluate(() => window.__fakeShell!.callsOf("save_settings").map((call) => call.args));
    expect(saved).toEqual([
      {
        settings: {
          schemaVersion: 1,
          activeDays: [2, 3, 4, 5, 7],
          startMinutes: 540,
          endMinutes: 1020,
          intervalMinutes: 60,
          characterSize: "small",
          launchAtLogin: true,
          onboardingCompleted: true,
        },
      },
    ]);
    await tabTo("Log 10 Squats");
    await press("Enter");
    await page.getByRole("heading", { name: "1 squat snack today" }).waitFor();
    // Cooling down, it refuses another log and keeps the focus.
    expect(await page.getByRole("button", { name: "Log 10 Squats" }).getAttribute("aria-disabled")).toBe("true");
    expect(await focused()).toBe("Log 10 Squats");

    // The toolbar reaches every route from the keyboard.
    await tabTo("History", "Shift+Tab");
    await press("Enter");
    await page.getByRole("heading", { name: /^Week of / }).waitFor();
    await tabTo("Open Settings");
    await press("Enter");
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    await expectClean(page);
    await page.close();
  });

  it("shrinks the cooldown overlay over 10 s and continues it, not restarts it, after a route change", async () => {
    const page = await openMain({ width: 440, height: 680 }, "light", { onboardingCompleted: true, withUpdate: false }, "no-preference");
    const overlay = () =>
      page.evaluate(() => {
        const element = document.querySelector(".today-log-button__cooldown");
        const animation = element?.getAnimations()[0] as CSSAnimation | undefined;
        return animation
          ? {
              name: animation.animationName,
              duration: animation.effect?.getTiming().duration,
              // How far the shrinking has got, in milliseconds of its 10 s.
              time: Number(animation.effect?.getComputedTiming().progress) * 10_000,
            }
          : null;
      });
    await page.getByRole("button", { name: "Log 10 Squats" }).click();
    await page.waitForSelector(".today-log-button__cooldown");
    const first = await overlay();
    expect(first).toMatchObject({ name: "manual-log-cooldown", duration: 10_000 });
    await page.getByRole("button", { name: "History" }).click();
    await page.waitForTimeout(1_200);
    await page.getByRole("button", { name: "Today" }).click();
    const again = await overlay();
    expect(again?.time).toBeGreaterThanOrEqual(1_200);
    expect(again?.time).toBeLessThan(10_000);
    await expectClean(page);
    await page.close();

    // Under reduced motion the overlay stands still over the whole button.
    const still = await openMain({ width: 440, height: 680 }, "dark", { onboardingCompleted: true, withUpdate: false });
    await still.getByRole("button", { name: "Log 10 Squats" }).click();
    await still.waitForSelector(".today-log-button__cooldown");
    const cover = await still.evaluate(() => {
      const element = document.querySelector(".today-log-button__cooldown") as HTMLElement;
      return { animations: element.getAnimations().length, covers: element.offsetWidth === element.parentElement!.clientWidth };
    });
    expect(cover).toEqual({ animations: 0, covers: true });
    await still.close();
  });

  const sizes = [
    { width: 440, height: 680 },
    { width: 400, height: 600 },
  ];

  it("keeps the buttons in place while steps and labels change, and shows a warning once", async () => {
    const box = (page: ServedPage, selector: string) =>
      page.evaluate((s) => {
        const r = document.querySelector(s)!.getBoundingClientRect();
        return [Math.round(r.x), Math.round(r.y), Math.round(r.right), Math.round(r.bottom)];
      }, selector);
    const hold = (page: ServedPage, command: string) =>
      page.evaluate((c) => (window as unknown as { __hold: (c: string) => void }).__hold(c), command);
    const release = (page: ServedPage, command: string) =>
      page.evaluate((c) => (window as unknown as { __release: (c: string) => void }).__release(c), command);
    for (const colorScheme of ["light", "dark"] as const) {
      for (const size of sizes) {
        const label = `${colorScheme} ${size.width}x${size.height}`;
        const onboarding = await openMain(size, colorScheme, { onboardingCompleted: false, withUpdate: false });
        // The first step's note stands clear of the footer's line.
        const gap = await onboarding.evaluate(
          () => document.querySelector(".onboarding-actions")!.getBoundingClientRect().top - document.querySelector(".feature-note")!.getBoundingClientRect().bottom,
        );
        expect(gap, label).toBeGreaterThanOrEqual(12);
        const forward = ".onboarding-actions [data-variant=primary]";
        const places = [await box(onboarding, forward)];
        for (let step = 2; step <= 4; step++) {
          await onboarding.locator(forward).click();
          await onboarding.locator(`#step-${step}-title`).waitFor();
          places.push(await box(onboarding, forward));
        }
        // Continue and Finish end at the same place (Finish is a shorter word).
        expect(new Set(places.map(([, y, right]) => `${right},${y}`)).size, `${label} ${JSON.stringify(places)}`).toBe(1);
        await onboarding.close();

        const today = await openMain(size, colorScheme, { onboardingCompleted: true, withUpdate: false });
        const buttons = async () => [await box(today, ".today-log-button"), await box(today, ".today-actions button:not(.today-log-button)")];
        const idle = await buttons();
        const seen = [idle];
        for (const [command, busy, done] of [
          ["pause_until_tomorrow", "Pausing…", "Resume Reminders"],
          ["resume_reminders", "Resuming…", "Pause Until Tomorrow"],
          ["log_manual_squats", "Logging…", "Log 10 Squats"],
        ] as const) {
          await hold(today, command);
          const control = command === "log_manual_squats" ? today.locator(".today-log-button") : today.locator(".today-actions button:not(.today-log-button)");
          await control.click();
          await today.getByText(busy).waitFor();
          seen.push(await buttons());
          await release(today, command);
          await today.getByText(done, { exact: true }).first().waitFor();
          seen.push(await buttons());
        }
        expect(seen.every((b) => JSON.stringify(b) === JSON.stringify(idle)), `${label} ${JSON.stringify(seen)}`).toBe(true);
        await today.close();

        // A failed update check is both a line of the snapshot's warning and the latest warning.
        const warned = await openMain(size, colorScheme, {
          onboardingCompleted: true,
          withUpdate: false,
          warning: "Update check failed: the release feed could not be reached",
        });
        await warned.evaluate(() => window.__fakeShell!.emit("application-warning", "Update check failed: the release feed could not be reached"));
        await warned.waitForTimeout(100);
        const alerts = await warned.locator(".shell-warning").allTextContents();
        expect(alerts, label).toEqual(["Update check failed: the release feed could not be reached"]);
        await expectClean(warned);
        await warned.close();
      }
    }
  });
  const statusAreaWarning =
    "Tovarindle found no status-bar area on this desktop, so it has no status-bar icon; reminders still appear. " +
    "To open this window, start Tovarindle again from the applications menu.";
  const secondWarning = "reminder panel setup failed: the panel could not be created";

  /** The elements of `selector` that are not wholly in the viewport, the warnings something covers, the scroll. */
  const layout = (page: ServedPage, selector: string) =>
    page.evaluate((s) => {
      const inside = (r: DOMRect) => r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
      const outside = [...document.querySelectorAll(s)].filter((e) => !inside(e.getBoundingClientRect()));
      const covered = [...document.querySelectorAll(".shell-warning")].filter((warning) => {
        const r = warning.getBoundingClientRect();
        const points = [
          [r.left + r.width / 2, r.top + r.height / 2],
          [r.left + 3, r.bottom - 3],
          [r.right - 3, r.bottom - 3],
        ];
        return points.some(([x, y]) => !warning.contains(document.elementFromPoint(x!, y!)));
      });
      const step = document.querySelector(".onboarding-step");
      return {
        outside: outside.map((e) => e.textContent),
        covered: covered.map((e) => e.textContent!.slice(0, 30)),
        scrolled: scrollY > 0 || document.scrollingElement!.scrollHeight > innerHeight,
        stepScrolls: step !== null && step.scrollHeight > step.clientHeight,
      };
    }, selector);

  it("shows every onboarding step's forward button in the viewport under the status-bar area warning", async () => {
    const forward = ".onboarding-actions [data-variant=primary]";
    for (const colorScheme of ["light", "dark"] as const) {
      for (const size of sizes) {
        const page = await openMain(size, colorScheme, { onboardingCompleted: false, withUpdate: false, warning: statusAreaWarning });
        for (const warnings of [1, 2]) {
          if (warnings === 2) {
            await page.evaluate((text) => window.__fakeShell!.emit("application-warning", text), secondWarning);
            await page.getByText(secondWarning).waitFor();
          }
          for (let step = 1; step <= 4; step++) {
            const label = `${colorScheme} ${size.width}x${size.height}, ${warnings} warning(s), step ${step}`;
            await page.locator(`#step-${step}-title`).waitFor();
            const seen = await layout(page, forward);
            // One warning leaves room for the whole step; under two the step may scroll above its footer.
            expect(seen, label).toEqual({ outside: [], covered: [], scrolled: false, stepScrolls: warnings === 2 && seen.stepScrolls });
            await page.screenshot({
              path: join(screenshotDir, `main-onboarding-${step}-warned-${warnings}-${colorScheme}-${size.width}x${size.height}.png`),
            });
            // The page's own click: a WebDriver-style click would scroll the button into view first.
            if (step < 4) await page.evaluate((s) => (document.querySelector(s) as HTMLElement).click(), forward);
          }
          for (let step = 3; step >= 1; step--) await page.getByRole("button", { name: "Back" }).click();
        }
        await expectClean(page);
        await page.close();
      }
    }
  });

  // What each view must show at a glance with the warning above it.
  const warnedViews: Array<{ name: string; route?: string; update?: boolean; inView: string }> = [
    { name: "today", route: "Today", inView: ".today-actions button" },
    { name: "history", route: "History", inView: ".history-navigation button" },
    { name: "settings", route: "Open Settings", inView: "#settings-title, .view-heading button" },
    { name: "character", route: "Character", inView: ".character-heading h1" },
    { name: "update", route: "Today", update: true, inView: ".update-prompt button" },
    { name: "onboarding-update", update: true, inView: ".update-prompt button, .onboarding-actions button" },
  ];

  it("keeps each view's controls in view and the warning uncovered under the status-bar area warning", async () => {
    for (const colorScheme of ["light", "dark"] as const) {
      for (const size of sizes) {
        for (const view of warnedViews) {
          const label = `${view.name} ${colorScheme} ${size.width}x${size.height}`;
          const page = await openMain(size, colorScheme, {
            onboardingCompleted: view.route !== undefined,
            withUpdate: view.update === true,
            warning: statusAreaWarning,
          });
          if (view.route) await page.getByRole("button", { name: view.route }).click();
          if (view.update) await page.getByRole("heading", { name: "Update 0.2.0 available" }).waitFor();
          const seen = await layout(page, view.inView);
          expect([seen.outside, seen.covered], label).toEqual([[], []]);
          await expectNothingClipped(page);
          await page.screenshot({ path: join(screenshotDir, `main-${view.name}-warned-${colorScheme}-${size.width}x${size.height}.png`) });
          await expectClean(page);
          await page.close();
        }
      }
    }
  }, 300_000);

  const views: Array<{ name: string; onboarding?: number; route?: string; update?: boolean; warnings?: boolean; dashboard?: "pending" | "fail" }> = [
    { name: "loading", dashboard: "pending" },
    { name: "failure", dashboard: "fail" },
    { name: "onboarding-1", onboarding: 1 },
    { name: "onboarding-2", onboarding: 2 },
    { name: "onboarding-3", onboarding: 3 },
    { name: "onboarding-4", onboarding: 4 },
    { name: "today", route: "Today" },
    { name: "history", route: "History" },
    { name: "settings", route: "Open Settings" },
    { name: "character", route: "Character" },
    { name: "update", route: "Today", update: true },
    { name: "warnings", route: "Today", warnings: true },
  ];

  it("draws every view in light and dark appearance at the default and the minimum size", async () => {
    for (const colorScheme of ["light", "dark"] as const) {
      for (const size of sizes) {
        for (const view of views) {
          const page = await openMain(size, colorScheme, {
            onboardingCompleted: view.onboarding === undefined,
            withUpdate: view.update === true,
            dashboard: view.dashboard,
            warning: view.warnings ? "reminder panel setup failed: the panel could not be created" : undefined,
          });
          if (view.dashboard === "pending") {
            // The loading state fades in only when loading takes a while.
            await page.waitForFunction(() => getComputedStyle(document.querySelector(".app-state")!).opacity === "1");
          } else if (view.dashboard !== undefined) {
            // Nothing to open: the state is the whole page.
          } else if (view.onboarding !== undefined) {
            for (let step = 1; step < view.onboarding; step++) await page.getByRole("button", { name: "Continue" }).click();
          } else {
            await page.getByRole("button", { name: view.route }).click();
          }
          if (view.update) await page.getByRole("heading", { name: "Update 0.2.0 available" }).waitFor();
          if (view.warnings) {
            await page.evaluate(() =>
              window.__fakeShell!.emit("application-warning", "failed to update Launch at Login: the login item is unavailable"),
            );
            await page.getByText("failed to update Launch at Login: the login item is unavailable").waitFor();
          }
          await expectNothingClipped(page);
          await page.screenshot({
            path: join(screenshotDir, `main-${view.name}-${colorScheme}-${size.width}x${size.height}.png`),
          });
          if (view.route === "Open Settings") {
            await page.screenshot({
              path: join(screenshotDir, `main-${view.name}-full-${colorScheme}-${size.width}x${size.height}.png`),
              fullPage: true,
            });
          }
          await expectClean(page);
          await page.close();
        }
      }
    }
  }, 600_000);

  // The 440 x 680 window as the page sees it when the engine zooms it by 1.25, 1.5 and 2 (a
  // desktop's larger text) and the window has not grown: the viewport shrinks by the zoom.
  const zoomed = [1.25, 1.5, 2].map((zoom) => ({
    zoom,
    size: { width: Math.floor(440 / zoom), height: Math.floor(680 / zoom) },
  }));
  const shellViews = ["Today", "History", "Open Settings", "Character"];

  /** The toolbar's view buttons whose label is wider than the button's inside. */
  const overflowingLabels = (page: ServedPage) =>
    page.evaluate(() =>
      [...document.querySelectorAll<HTMLButtonElement>(".segmented-control button")]
        .filter((button) => {
          const range = document.createRange();
          range.selectNodeContents(button.firstChild!);
          const style = getComputedStyle(button);
          const inside = button.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          return range.getBoundingClientRect().width > inside + 0.5 || button.scrollWidth > button.clientWidth + 1;
        })
        .map((button) => button.textContent),
    );

  it("keeps every view as wide as the window and the toolbar's labels inside their buttons at larger text", async () => {
    for (const { zoom, size } of zoomed) {
      const page = await openMain(size, "light", { onboardingCompleted: true, withUpdate: false });
      for (const view of shellViews) {
        const label = `${view} at ${zoom}`;
        await page.getByRole("button", { name: view }).click();
        await expectNothingClipped(page);
        expect(await overflowingLabels(page), label).toEqual([]);
        await page.screenshot({ path: join(screenshotDir, `main-zoom-${zoom}-${view.replace(" ", "-")}.png`), fullPage: true });
      }
      await expectClean(page);
      await page.close();
    }
  }, 120_000);

  it("starts the update prompt below the toolbar in every view, so its heading can be read", async () => {
    for (const { width, height } of [sizes[0]!, ...zoomed.map((z) => z.size)]) {
      const page = await openMain({ width, height }, "light", { onboardingCompleted: true, withUpdate: true });
      for (const view of shellViews) {
        const label = `${view} ${width}x${height}`;
        await page.getByRole("button", { name: view }).click();
        const heading = page.getByRole("heading", { name: "Update 0.2.0 available" });
        await heading.waitFor();
        const seen = await heading.evaluate((h) => {
          const r = h.getBoundingClientRect();
          const toolbar = document.querySelector(".app-toolbar")!.getBoundingClientRect();
          const prompt = h.closest(".update-prompt")!.getBoundingClientRect();
          return {
            below: prompt.top >= toolbar.bottom,
            readable: h.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)),
          };
        });
        expect(seen, label).toEqual({ below: true, readable: true });
      }
      await expectClean(page);
      await page.close();
    }
  }, 120_000);

  it("keeps every control that takes the focus clear of the toolbar, walking Settings up with Shift+Tab", async () => {
    for (const { width, height } of [sizes[0]!, zoomed[2]!.size]) {
      const page = await openMain({ width, height }, "light", { onboardingCompleted: true, withUpdate: false });
      await page.getByRole("button", { name: "Open Settings" }).click();
      await page.getByRole("button", { name: "Check for Updates" }).focus();
      const covered: string[] = [];
      let steps = 0;
      for (; steps < 60; steps++) {
        const seen = await page.evaluate(() => {
          const focused = document.activeElement as HTMLElement;
          const r = focused.getBoundingClientRect();
          const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return {
            name: focused.getAttribute("aria-label") ?? focused.textContent?.trim().slice(0, 30) ?? focused.tagName,
            inToolbar: focused.closest(".app-toolbar") !== null,
            clear: top !== null && (top === focused || focused.contains(top) || top.contains(focused)),
          };
        });
        if (seen.inToolbar) break;
        if (!seen.clear) covered.push(seen.name);
        await page.keyboard.press("Shift+Tab");
      }
      expect(covered, `${width}x${height}`).toEqual([]);
      expect(steps, "the walk reaches the toolbar").toBeGreaterThan(10);
      expect(steps, "the walk reaches the toolbar").toBeLessThan(60);
      await expectClean(page);
      await page.close();
    }
  }, 120_000);
});
