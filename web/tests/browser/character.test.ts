// The Character route in a real engine: built files, production policy, fake bridge with a small
// stateful character service behind it.
import { mkdirSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { installFakeBridge } from "../../src/testing/fakeBridge";
import { expectClean, expectNothingClipped, openPage, useServedBrowser } from "./harness";
import type { ServedPage } from "./harness";
import { installMainNative } from "./mainNative";

const screenshotDir = process.env.TOVARINDLE_SCREENSHOT_DIR ?? join(tmpdir(), "tovarindle-screenshots");

const served = useServedBrowser({ beforeAll, afterAll });
beforeAll(() => {
  mkdirSync(screenshotDir, { recursive: true });
});

const art = (name: string) => readFileSync(new URL(`../../src/characters/${name}/canonical.png`, import.meta.url));
const dataUrl = (bytes: Buffer) => `data:image/png;base64,${bytes.toString("base64")}`;
const images = { a: dataUrl(art("athlete-one")), b: dataUrl(art("athlete-two")) };

const draft = "6f1c2a4e-8b1d-4c3e-9a5f-0d7e2b9c4a11";
const other = "0b2d4f6a-1c3e-4a5b-8d7f-9e0a1b2c3d44";

interface Scenario {
  /** Pending drafts with their stored status, in order. */
  pending: Array<{ id: string; status: string }>;
  /** What the service reports for a draft, beyond its status word. */
  statuses?: Record<string, { status: string; candidates?: string[]; rerollAvailable?: boolean; selectedCandidateId?: string | null; inputError?: string | null }>;
  installed?: Array<{ id: string; name: string }>;
  selected?: string;
  vaultAvailable?: boolean;
  warning?: string | null;
  snapshot?: "ok" | "pending" | "fail";
  refreshFailure?: { code: string; message: string };
  /** What a submission of details is answered with; by default the creation starts. */
  submitAnswer?: { status: string; inputError?: string | null };
  /** The final selection is refused with this. */
  selectFailure?: { code: string; message: string };
  /** Candidates whose image could not be fetched ("" as the service's client gives it). */
  missingImages?: string[];
}

/**
 * The character service behind the Character route, whose drafts move on when the test says so.
 * Injected by its source text, so it uses nothing from module scope.
 */
function installCharacterNative(target: Window, scenario: Scenario, art: { a: string; b: string }) {
  const shell = target.__fakeShell!;

  const state = {
    pending: scenario.pending.map((d) => ({ characterId: d.id, createdAt: "2026-03-04T09:00:00Z", lastPublicStatus: d.status, lastCheckedAt: null })),
    statuses: { ...(scenario.statuses ?? {}) } as NonNullable<Scenario["statuses"]>,
    installed: (scenario.installed ?? []).map((c, i) => ({
      id: c.id,
      displayName: c.name,
      packageVersion: 1,
      manifestSha256: String(i).repeat(64),
      relativeRoot: `${c.id}/v1`,
      installedAt: "2026-03-04T10:00:00Z",
    })),
    selected: scenario.selected ?? "tovarindle-athlete-one",
  };
  const statusOf = (id: string) => {
    const known = state.statuses[id] ?? { status: state.pending.find((d) => d.characterId === id)?.lastPublicStatus ?? "ready" };
    return {
      characterId: id,
      status: known.status,
      message: "",
      inputError: known.inputError ?? null,
      candidates: (known.candidates ?? []).map((label) => ({
        id: `candidate-${label}`,
        label,
        imageUrl: scenario.missingImages?.includes(label) ? "" : label === "A" ? art.a : art.b,
        selected: false,
      })),
      rerollAvailable: known.rerollAvailable ?? false,
      selectedCandidateId: known.selectedCandidateId ?? null,
      ready: known.status === "ready",
      updatedAt: "2026-03-04T09:30:00Z",
    };
  };
  const record = (id: string, next: NonNullable<Scenario["statuses"]>[string]) => {
    state.statuses[id] = next;
    for (const d of state.pending) if (d.characterId === id) d.lastPublicStatus = next.status;
  };
  shell.handle("get_character_snapshot", () => {
    if (scenario.snapshot === "pending") return new Promise(() => undefined);
    if (scenario.snapshot === "fail") return Promise.reject({ code: "character", message: "The character operation could not be completed. Try again or contact support." });
    return {
      selectedCharacterId: state.selected,
      installed: state.installed,
      pending: state.pending,
      vaultAvailable: scenario.vaultAvailable ?? true,
      warning: scenario.warning ?? null,
    };
  });
  shell.handle("refresh_character_status", (args) =>
    scenario.refreshFailure ? Promise.reject(scenario.refreshFailure) : statusOf(String(args.characterId)),
  );
  shell.handle("submit_character_inputs", (args) => {
    record(String(args.characterId), scenario.submitAnswer ?? { status: "generatingBase" });
    return statusOf(String(args.characterId));
  });
  shell.handle("request_character_reroll", (args) => {
    record(String(args.characterId), { status: "generatingBase" });
    return statusOf(String(args.characterId));
  });
  shell.handle("select_character_candidate", (args) => {
    if (scenario.selectFailure) return Promise.reject(scenario.selectFailure);
    record(String(args.characterId), { status: "generatingAnimations", selectedCandidateId: String(args.candidateId) });
    return statusOf(String(args.characterId));
  });
  shell.handle("get_installed_character_previews", () => state.installed.map((c) => ({ characterId: c.id, previewUrl: art.b })));
  shell.handle("select_installed_character", (args) => {
    state.selected = String(args.characterId);
    setTimeout(() => shell.emit("character-library-changed"), 0);
    return null;
  });

  (target as unknown as { __service: unknown }).__service = {
    /** The service reports a new status for a draft and announces it. */
    move(id: string, next: NonNullable<Scenario["statuses"]>[string]) {
      record(id, next);
      shell.emit("character-state-changed");
    },
    /** The draft's package is imported and selected. */
    install(id: string, name: string) {
      state.pending = state.pending.filter((d) => d.characterId !== id);
      state.installed.push({ id, displayName: name, packageVersion: 1, manifestSha256: "f".repeat(64), relativeRoot: `${id}/v1`, installedAt: "2026-03-04T11:00:00Z" });
      state.selected = id;
      shell.emit("character-library-changed");
      shell.emit("character-state-changed");
    },
  };
}

async function openCharacters(
  size: { width: number; height: number },
  colorScheme: "light" | "dark",
  scenario: Scenario,
): Promise<ServedPage> {
  return openPage(served, {
    size,
    colorScheme,
    script: `(${installFakeBridge.toString()})(window);
      (${installMainNative.toString()})(window, ${JSON.stringify({ onboardingCompleted: true, withUpdate: false })});
      (${installCharacterNative.toString()})(window, ${JSON.stringify(scenario)}, ${JSON.stringify(images)});`,
    ready: ".app-shell",
  });
}

const service = (page: Page) => ({
  move: (id: string, next: NonNullable<Scenario["statuses"]>[string]) =>
    page.evaluate(([i, n]) => (window as unknown as { __service: { move: (a: unknown, b: unknown) => void } }).__service.move(i, n), [id, next] as const),
  install: (id: string, name: string) =>
    page.evaluate(([i, n]) => (window as unknown as { __service: { install: (a: unknown, b: unknown) => void } }).__service.install(i, n), [id, name] as const),
});

const callsOf = (page: Page, command: string) =>
  page.evaluate((c) => window.__fakeShell!.callsOf(c).map((call) => call.args), command);

/** The focused control's name: its aria-label, its label's text, or its own text. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const element = document.activeElement as HTMLElement & { labels?: NodeListOf<HTMLLabelElement> };
    const label = element.labels?.[0];
    const labelText = (label?.querySelector("strong") ?? label?.querySelector("span"))?.textContent;
    return element.getAttribute("aria-label") ?? labelText ?? element.textContent?.trim() ?? "";
  });

async function tabTo(page: Page, name: string, key = "Tab") {
  for (let i = 0; i < 40 && (await focused(page)) !== name; i++) await page.keyboard.press(key);
  expect(await focused(page)).toBe(name);
}

describe("Character route in Chromium", () => {
  it("takes a creation from its design to the library by keyboard alone", async () => {
    const page = await openCharacters({ width: 440, height: 680 }, "light", { pending: [{ id: draft, status: "draft" }] });
    const press = (key: string) => page.keyboard.press(key);

    await tabTo(page, "Character");
    await press("Enter");
    await page.getByRole("heading", { name: "Design your character" }).waitFor();
    await tabTo(page, "Describe your character");
    expect(await page.evaluate(() => getComputedStyle(document.activeElement!).outlineStyle)).toBe("solid");
    await page.keyboard.type("  A cheerful knight with a green scarf ");
    await tabTo(page, "I have the right to use the description and reference image.");
    await press("Space");
    await tabTo(page, "Start creating");
    await press("Enter");
    await page.getByRole("heading", { name: "Creating your character" }).waitFor();
    expect(await callsOf(page, "submit_character_inputs")).toEqual([
      {
        characterId: draft,
        input: { prompt: "A cheerful knight with a green scarf", referenceBytes: null, referenceContentType: null, rightsConfirmed: true },
      },
    ]);
    expect(await page.getByRole("progressbar").getAttribute("aria-valuetext")).toBe("Step 1 of 5: Creating base image");

    // The first candidate arrives; the one reroll is asked for with nothing changed.
    await service(page).move(draft, { status: "awaitingSelection", candidates: ["A"], rerollAvailable: true });
    await page.getByRole("heading", { name: "Choose your character" }).waitFor();
    await page.locator("#character-action-badge").waitFor();
    await tabTo(page, "Request reroll", "Shift+Tab");
    await press("Enter");
    await tabTo(page, "Generate reroll");
    await press("Enter");
    await page.getByRole("heading", { name: "Creating your character" }).waitFor();
    expect(await callsOf(page, "request_character_reroll")).toEqual([{ characterId: draft, input: null }]);

    // Both candidates: the reroll is chosen with the arrow keys and confirmed in the dialog.
    await service(page).move(draft, { status: "awaitingSelection", candidates: ["A", "B"], rerollAvailable: false });
    await page.getByRole("radiogroup", { name: "Character candidates" }).waitFor();
    await tabTo(page, "Original", "Shift+Tab");
    await press("ArrowRight");
    expect(await focused(page)).toBe("Reroll");
    const optionOutline = await page.evaluate(() => getComputedStyle(document.activeElement!.closest(".candidate-option")!).outlineStyle);
    expect(optionOutline).toBe("solid");
    await tabTo(page, "Choose Reroll");
    await press("Enter");
    expect(await focused(page)).toBe("Cancel");
    await press("Escape");
    expect(await focused(page)).toBe("Choose Reroll");
    await press("Enter");
    await press("Tab");
    expect(await focused(page)).toBe("Confirm Reroll");
    await press("Tab");
    expect(await focused(page)).toBe("Cancel");
    await press("Shift+Tab");
    expect(await focused(page)).toBe("Confirm Reroll");
    await press("Enter");
    await page.getByRole("heading", { name: "Creating animations" }).waitFor();
    expect(await callsOf(page, "select_character_candidate")).toEqual([{ characterId: draft, candidateId: "candidate-B" }]);
    expect(await page.locator("#character-action-badge").count()).toBe(0);

    await service(page).move(draft, { status: "packaging", selectedCandidateId: "candidate-B" });
    await page.getByRole("heading", { name: "Preparing your character" }).waitFor();
    await service(page).move(draft, { status: "ready", selectedCandidateId: "candidate-B" });
    await page.getByRole("heading", { name: "Ready to import" }).waitFor();
    await service(page).install(draft, "Green Knight");
    await page.getByRole("heading", { name: "Character ready" }).waitFor();
    await tabTo(page, "Done");
    await press("Enter");
    expect(await page.getByRole("heading", { name: "Character ready" }).count()).toBe(0);

    // The new character is listed, selected, with its preview; another one is chosen.
    expect(await page.getByRole("button", { name: "Use Green Knight" }).getAttribute("aria-pressed")).toBe("true");
    const preview = await page.evaluate(
      () => getComputedStyle(document.querySelector('[aria-label="Use Green Knight"] .character-library-preview')!).backgroundImage,
    );
    expect(preview.startsWith('url("data:image/png;base64,')).toBe(true);
    await tabTo(page, "Use Athlete Two", "Shift+Tab");
    await press("Enter");
    await page.waitForFunction(() => document.querySelector('[aria-label="Use Athlete Two"]')?.getAttribute("aria-pressed") === "true");
    expect(await callsOf(page, "select_installed_character")).toEqual([{ characterId: "tovarindle-athlete-two" }]);
    await expectClean(page);
    await page.close();
  });

  it("checks reference images with the engine's own decoders before anything is sent", async () => {
    const page = await openCharacters({ width: 440, height: 680 }, "light", { pending: [{ id: draft, status: "draft" }] });
    await page.getByRole("button", { name: "Character" }).click();
    const field = page.getByLabel("Reference image (optional)");
    const alert = () => page.locator(".character-creator [role=alert]").allTextContents();

    const png = art("athlete-one");
    await field.setInputFiles({ name: "athlete.png", mimeType: "image/png", buffer: png });
    await page.getByText("athlete.png").waitFor();
    expect(await alert()).toEqual([]);

    // A readable header over a body that does not decode.
    await field.setInputFiles({ name: "broken.png", mimeType: "image/png", buffer: png.subarray(0, 60) });
    await page.getByText("Reference image could not be read.").waitFor();

    // A JPEG straight from the engine's encoder.
    const jpeg = await page.evaluate(async () => {
      const canvas = new OffscreenCanvas(320, 200);
      const context = canvas.getContext("2d")!;
      context.fillStyle = "#237a4b";
      context.fillRect(0, 0, 320, 200);
      const blob = await canvas.convertToBlob({ type: "image/jpeg" });
      return [...new Uint8Array(await blob.arrayBuffer())];
    });
    await field.setInputFiles({ name: "photo.jpg", mimeType: "image/jpeg", buffer: Buffer.from(jpeg) });
    await page.getByText("photo.jpg").waitFor();
    expect(await alert()).toEqual([]);
    // The same bytes declared as a PNG are refused by the PNG header check.
    await field.setInputFiles({ name: "photo.png", mimeType: "image/png", buffer: Buffer.from(jpeg) });
    await page.getByText("Reference image could not be read.").waitFor();

    await field.setInputFiles({ name: "photo.jpg", mimeType: "image/jpeg", buffer: Buffer.from(jpeg) });
    await page.getByText("photo.jpg").waitFor();
    await page.getByRole("checkbox").check();
    await page.getByRole("button", { name: "Start creating" }).click();
    await page.getByRole("heading", { name: "Creating your character" }).waitFor();
    const [sent] = (await callsOf(page, "submit_character_inputs")) as Array<{ input: { referenceBytes: number[]; referenceContentType: string; prompt: null } }>;
    expect(sent!.input.referenceBytes).toEqual(jpeg);
    expect([sent!.input.prompt, sent!.input.referenceContentType]).toEqual([null, "image/jpeg"]);
    await expectClean(page);
    await page.close();
  });

  const sizes = [
    { width: 440, height: 680 },
    { width: 400, height: 600 },
  ];
  const choosing = { status: "awaitingSelection", candidates: ["A", "B"], rerollAvailable: true };
  const states: Array<{ name: string; scenario: Scenario; open?: (page: Page) => Promise<void>; ready: string }> = [
    { name: "loading", scenario: { pending: [], snapshot: "pending" }, ready: "Loading characters…" },
    { name: "unavailable", scenario: { pending: [], snapshot: "fail" }, ready: "Retry" },
    { name: "library", scenario: { pending: [], installed: [{ id: other, name: "Sky Runner" }], selected: other }, ready: "Installed characters" },
    {
      name: "design",
      scenario: { pending: [{ id: draft, status: "draft" }] },
      ready: "Design your character",
    },
    {
      name: "design-refused",
      scenario: {
        pending: [{ id: draft, status: "draft" }],
        submitAnswer: { status: "draft", inputError: "The service could not use this description. Describe the character differently." },
      },
      open: async (page) => {
        await page.getByRole("textbox", { name: "Describe your character" }).fill("A dragon");
        await page.getByRole("checkbox").check();
        await page.getByRole("button", { name: "Start creating" }).click();
        await page.getByText("The service could not use this description. Describe the character differently.").waitFor();
        await page.getByRole("textbox", { name: "Describe your character" }).fill("x".repeat(601));
      },
      ready: "Description must be 600 characters or fewer.",
    },
    {
      name: "design-locked",
      scenario: { pending: [{ id: draft, status: "draft" }], vaultAvailable: false },
      open: async (page) => {
        await page.getByLabel("Reference image (optional)").setInputFiles({ name: "old.gif", mimeType: "image/gif", buffer: Buffer.from("GIF89a") });
      },
      ready: "Choose a PNG or JPEG image.",
    },
    { name: "base", scenario: { pending: [{ id: draft, status: "generatingBase" }] }, ready: "Creating your character" },
    { name: "choose", scenario: { pending: [{ id: draft, status: "awaitingSelection" }], statuses: { [draft]: choosing } }, ready: "Choose your character" },
    {
      name: "confirm",
      scenario: { pending: [{ id: draft, status: "awaitingSelection" }], statuses: { [draft]: choosing } },
      open: async (page) => {
        await page.getByRole("button", { name: "Choose Original" }).click();
      },
      ready: "Confirm character",
    },
    {
      name: "reroll",
      scenario: { pending: [{ id: draft, status: "awaitingSelection" }], statuses: { [draft]: choosing } },
      open: async (page) => {
        await page.getByRole("button", { name: "Request reroll" }).click();
        await page.getByRole("textbox", { name: "Different description (optional)" }).fill("Taller, with a red cape");
      },
      ready: "Generate reroll",
    },
    {
      name: "choose-refused",
      scenario: {
        pending: [{ id: draft, status: "awaitingSelection" }],
        statuses: { [draft]: choosing },
        selectFailure: { code: "character", message: "The character operation could not be completed. Try again or contact support." },
        missingImages: ["B"],
      },
      open: async (page) => {
        await page.getByRole("button", { name: "Choose Original" }).click();
        await page.getByRole("button", { name: "Confirm Original" }).click();
        await page.getByRole("dialog").getByRole("alert").waitFor();
        await page.keyboard.press("Escape");
      },
      ready: "The character operation could not be completed. Try again or contact support.",
    },
    {
      name: "animations",
      scenario: { pending: [{ id: draft, status: "awaitingSelection" }], statuses: { [draft]: { ...choosing, selectedCandidateId: "candidate-A" } } },
      ready: "Creating animations",
    },
    { name: "packaging", scenario: { pending: [{ id: draft, status: "packaging" }] }, ready: "Preparing your character" },
    { name: "ready", scenario: { pending: [{ id: draft, status: "ready" }] }, ready: "Ready to import" },
    { name: "action", scenario: { pending: [{ id: draft, status: "actionRequired" }] }, ready: "Action required" },
    { name: "review", scenario: { pending: [{ id: draft, status: "underReview" }] }, ready: "Creation interrupted" },
    {
      name: "failed-and-error",
      scenario: {
        pending: [{ id: draft, status: "failed" }, { id: other, status: "generatingAnimations" }],
        refreshFailure: { code: "network", message: "The character service could not be reached." },
        warning: "The selected custom character could not be loaded. Tovarindle is using the built-in character.",
      },
      ready: "The attempt to create your character failed.",
    },
    {
      name: "complete",
      scenario: { pending: [{ id: draft, status: "ready" }] },
      open: async (page) => {
        await page.getByRole("heading", { name: "Ready to import" }).waitFor();
        await service(page).install(draft, "Green Knight");
      },
      ready: "Character ready",
    },
  ];

  it("lays the chooser and the progress out without overlaps, and names a missing image", async () => {
    const boxes = (page: Page, selector: string) =>
      page.locator(selector).evaluateAll((elements) =>
        elements.map((element) => {
          const r = element.getBoundingClientRect();
          return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, height: r.height };
        }),
      );
    for (const colorScheme of ["light", "dark"] as const) {
      for (const size of sizes) {
        const label = `${colorScheme} ${size.width}x${size.height}`;
        for (const status of ["generatingAnimations", "packaging"]) {
          const page = await openCharacters(size, colorScheme, { pending: [{ id: draft, status }] });
          await page.getByRole("button", { name: "Character" }).click();
          await page.getByRole("progressbar").waitFor();
          // The stage names, measured as text: none reaches its neighbour.
          const names = await page.locator(".character-progress__stages span").evaluateAll((spans) =>
            spans.map((span) => {
              const range = document.createRange();
              range.selectNodeContents(span);
              const r = range.getBoundingClientRect();
              return [r.left, r.right];
            }),
          );
          for (let i = 1; i < names.length; i++) {
            expect(names[i]![0]! - names[i - 1]![1]!, `${label} ${status} ${JSON.stringify(names)}`).toBeGreaterThanOrEqual(4);
          }
          await page.close();
        }

        const page = await openCharacters(size, colorScheme, {
          pending: [{ id: draft, status: "awaitingSelection" }],
          statuses: { [draft]: choosing },
          selectFailure: { code: "character", message: "refused" },
          missingImages: ["B"],
        });
        await page.getByRole("button", { name: "Character" }).click();
        await page.getByRole("radiogroup").waitFor();
        // Both candidates' name rows are alike, whichever name is longer.
        const rows = await boxes(page, ".candidate-option > span:last-child");
        expect(rows[0]!.height, `${label} ${JSON.stringify(rows)}`).toBeCloseTo(rows[1]!.height, 0);
        expect(await page.locator(".candidate-option").nth(1).locator(".candidate-preview").textContent()).toBe("No preview");
        // A refused choice, shown under the buttons once the dialog is closed, clear of the focus ring.
        await page.getByRole("button", { name: "Choose Original" }).click();
        await page.getByRole("button", { name: "Confirm Original" }).click();
        await page.getByRole("dialog").getByRole("alert").waitFor();
        await page.keyboard.press("Escape");
        const [actions] = await boxes(page, ".candidate-workspace > .candidate-actions");
        const [error] = await boxes(page, ".candidate-workspace > .inline-error");
        expect(error!.top - actions!.bottom, label).toBeGreaterThanOrEqual(8);
        expect(await focused(page)).toBe("Choose Original");
        await expectClean(page);
        await page.close();
      }
    }
  });

  it("draws every state in light and dark appearance at the default and the minimum size", async () => {
    for (const colorScheme of ["light", "dark"] as const) {
      for (const size of sizes) {
        for (const state of states) {
          const page = await openCharacters(size, colorScheme, state.scenario);
          await page.getByRole("button", { name: "Character" }).click();
          await state.open?.(page);
          await page.getByText(state.ready, { exact: true }).first().waitFor();
          // Let the previews and the candidate images load before the picture is taken.
          await page.waitForFunction(() => [...document.images].every((image) => image.complete));
          await expectNothingClipped(page);
          // The whole page from its top, so the sticky toolbar stays where it belongs.
          await page.evaluate(() => window.scrollTo(0, 0));
          await page.screenshot({
            path: join(screenshotDir, `character-${state.name}-${colorScheme}-${size.width}x${size.height}.png`),
            fullPage: true,
          });
          await expectClean(page);
          await page.close();
        }
      }
    }
  }, 600_000);
});
