import { act, fireEvent, render, screen } from "@testing-library/react";
import { StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ReminderAnimationCommand, ReminderPhase } from "../ipc";
import { installFakeBridge, type FakeShell } from "../testing/fakeBridge";
import { deferred } from "../testing/deferred";
import { ReminderPage } from "./ReminderPage";
import { builtinCharacterSprites } from "./sprites";
import { holdAt } from "./walkHold";

const ID_A = "6f1c2a1e-0b7d-4c35-9a51-3f7de1a0c001";
const ID_B = "6f1c2a1e-0b7d-4c35-9a51-3f7de1a0c002";

const cmd = (phase: ReminderPhase, reminderId = ID_A, extra: Partial<ReminderAnimationCommand> = {}) => ({
  reminderId,
  phase,
  preview: false,
  characterSize: "small" as const,
  squatCycles: phase === "squatting" ? 10 : 0,
  ...extra,
});

const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const section = () => document.querySelector("section.reminder-panel") as HTMLElement | null;
const logButton = () => screen.getByRole("button", { name: "Log 10 squats" });
const dismissButton = () => screen.getByRole("button", { name: "Dismiss reminder" });

let shell: FakeShell;
let lastRender: { unmount(): void } | undefined;

/** Mounts the page with the current command answered by `fetch` (null by default). */
async function mount(fetch: () => unknown = () => null, { strict = false } = {}) {
  shell.handle("get_current_reminder_animation_command", () => fetch());
  lastRender = render(strict ? <StrictMode><ReminderPage /></StrictMode> : <ReminderPage />);
  await settle();
}

const hiddenReports = () => shell.emitted("reminder-panel-hidden");

beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeBridge(window);
  shell.handle("get_selected_character_assets", () => ({
    assets: { kind: "builtin", characterId: "tovarindle-athlete-one" },
    warning: null,
  }));
  shell.handle("respond_to_reminder", () => null);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("start-up", () => {
  it("subscribes before it fetches, and retries a failed subscription every 250 ms", async () => {
    let failures = 3;
    shell.handle("plugin:event|listen", (args, fallback) =>
      args.event === "reminder-animation-command" && failures-- > 0 ? Promise.reject("listen failed") : fallback(),
    );
    await mount(() => cmd("idle"));
    const commandCalls = () =>
      shell.calls.filter(
        (c) =>
          (c.command === "plugin:event|listen" && c.args.event === "reminder-animation-command") ||
          c.command === "get_current_reminder_animation_command",
      );
    expect(section()).toBeNull();
    await settle(249);
    expect(commandCalls()).toHaveLength(1);
    await settle(1);
    await settle(500);
    expect(commandCalls().map((c) => c.command)).toEqual([
      "plugin:event|listen",
      "plugin:event|listen",
      "plugin:event|listen",
      "plugin:event|listen",
      "get_current_reminder_animation_command",
    ]);
    expect(section()?.dataset.phase).toBe("idle");
  });

  it("retries a failed fetch every 250 ms, applies events meanwhile, and never fetches after a success", async () => {
    let attempts = 0;
    await mount(() => (++attempts <= 2 ? Promise.reject({ code: "storage", message: "x" }) : cmd("revealingHud")));
    expect(attempts).toBe(1);
    act(() => shell.emit("reminder-animation-command", cmd("walkingIn")));
    expect(section()?.dataset.phase).toBe("walkingIn");
    await settle(250);
    expect(attempts).toBe(2);
    await settle(250);
    expect(attempts).toBe(3);
    // The third fetch began after the event, so its answer is the newer one.
    expect(section()?.dataset.phase).toBe("revealingHud");
    await settle(5000);
    expect(attempts).toBe(3);
  });

  it("draws nothing when the fetch answers null", async () => {
    await mount(() => null);
    expect(section()).toBeNull();
    expect(document.body.textContent).toBe("");
  });

  it("lets an event that arrives during the fetch win over the fetched command", async () => {
    const fetch = deferred<unknown>();
    await mount(() => fetch.promise);
    act(() => shell.emit("reminder-animation-command", cmd("squatting", ID_B)));
    fetch.resolve(cmd("idle", ID_A));
    await settle();
    expect(section()?.dataset.phase).toBe("squatting");
    expect(section()?.dataset.squatCycles).toBe("10");
  });

  it.each([
    ["event", true],
    ["fetch", false],
  ])("ignores a squatting command with 9 cycles from the %s", async (_source, byEvent) => {
    await mount(() => (byEvent ? cmd("revealingHud") : cmd("squatting", ID_A, { squatCycles: 9 })));
    if (byEvent) act(() => shell.emit("reminder-animation-command", cmd("squatting", ID_A, { squatCycles: 9 })));
    expect(section()?.dataset.phase ?? null).toBe(byEvent ? "revealingHud" : null);
  });

  it("ends up with one listener and one fetch under strict mode's double mount", async () => {
    await mount(() => cmd("idle"), { strict: true });
    expect(shell.listenerCount("reminder-animation-command")).toBe(1);
    act(() => shell.emit("reminder-animation-command", cmd("squatting")));
    expect(section()?.dataset.phase).toBe("squatting");
    act(() => lastRender!.unmount());
    await settle();
    expect(shell.listenerCount("reminder-animation-command")).toBe(0);
  });

  it("unsubscribes on unmount and ignores later events", async () => {
    await mount();
    expect(shell.listenerCount("reminder-animation-command")).toBe(1);
    act(() => lastRender!.unmount());
    await settle();
    expect(shell.listenerCount("reminder-animation-command")).toBe(0);
  });
});


describe("phases", () => {
  it.each([
    ["walkingIn", "reminder-panel--walking-in", "walk", true],
    ["revealingHud", "reminder-panel--revealing-hud", "idle", true],
    ["squatting", "reminder-panel--squatting", "squat", true],
    ["idle", "reminder-panel--idle", "idle", true],
    ["hidingHud", "reminder-panel--hiding-hud", "idle", false],
    ["walkingOut", "reminder-panel--walking-out", "walk", false],
  ] as const)("%s draws %s with the %s motion", async (phase, modifier, motion, answerable) => {
    await mount(() => cmd(phase, ID_A, { characterSize: "big" }));
    const drawn = section()!;
    expect(drawn.className).toBe(`reminder-panel ${modifier}`);
    expect(drawn.getAttribute("aria-label")).toBe("Tovarindle reminder");
    expect(drawn.dataset.characterSize).toBe("big");
    expect(drawn.hasAttribute("data-squat-cycles")).toBe(phase === "squatting");
    const sprite = drawn.querySelector(".pixel-character") as HTMLElement;
    expect(sprite.dataset.motion).toBe(motion);
    expect(sprite.className).toContain("pixel-character--size-big");
    expect(logButton().hasAttribute("disabled")).toBe(!answerable);
    expect(dismissButton().hasAttribute("disabled")).toBe(!answerable);
    expect(logButton().textContent).toBe("Log 10 Squats");
    expect(logButton().dataset.variant).toBe("primary");
    expect(dismissButton().textContent).toBe("Dismiss");
  });

  it("draws nothing for the hidden phase", async () => {
    await mount(() => cmd("hidden"));
    expect(section()).toBeNull();
  });

  it("keeps the running section when the same command comes again", async () => {
    await mount(() => cmd("walkingOut"));
    const first = section();
    act(() => shell.emit("reminder-animation-command", cmd("walkingOut")));
    expect(section()).toBe(first);
    act(() => shell.emit("reminder-animation-command", cmd("walkingIn", ID_B)));
    expect(section()).not.toBe(first);
    await settle(3000);
    // The repeated walkingOut armed no second fallback, and the new reminder cancelled the first.
    expect(hiddenReports()).toEqual([]);
  });
});

describe("an exit during the walk-in", () => {
  // The engine's view of the walking-in section: this far to the right of its standing place.
  let offsetPx = 0;
  const drawnAt = (px: number) => {
    offsetPx = px;
  };
  beforeEach(() => {
    const real = window.getComputedStyle.bind(window);
    vi.spyOn(window, "getComputedStyle").mockImplementation((element, pseudo) => {
      const style = real(element, pseudo);
      if (!(element instanceof HTMLElement) || element.dataset.phase !== "walkingIn") return style;
      return new Proxy(style, {
        get: (target, key) => (key === "transform" ? `matrix(1, 0, 0, 1, ${offsetPx}, 0)` : Reflect.get(target, key)),
      });
    });
    vi.spyOn(HTMLElement.prototype, "offsetWidth", "get").mockReturnValue(288);
  });
  const hold = () => section()!.style.getPropertyValue("--reminder-hold-offset");

  afterEach(() => {
    vi.restoreAllMocks();
  });

  it("holds the character where the walk-in was and walks out from there, in proportion to what is left", async () => {
    drawnAt(123);
    await mount(() => cmd("walkingIn"));
    expect(section()!.getAttribute("style")).toBeNull();
    fireEvent.click(dismissButton());
    act(() => shell.emit("reminder-animation-command", cmd("hidingHud")));
    expect(section()!.dataset.phase).toBe("hidingHud");
    expect(hold()).toBe("123px");
    expect(section()!.style.animationDuration).toBe("");
    act(() => shell.emit("reminder-animation-command", cmd("walkingOut")));
    expect(hold()).toBe("123px");
    expect(section()!.style.animationDuration).toBe("880ms");
    // The same command again keeps the hold; the shorter walk still reports at its own end.
    act(() => shell.emit("reminder-animation-command", cmd("walkingOut")));
    expect(section()!.style.animationDuration).toBe("880ms");
    fireEvent.animationEnd(section()!, { animationName: "reminder-walk-out" });
    await settle();
    expect(hiddenReports()).toEqual([{ reminderId: ID_A }]);
  });

  it("reports a held walk-out without an animation end 1,400 ms after walkingOut, as any other", async () => {
    drawnAt(166);
    await mount(() => cmd("walkingIn", ID_A, { characterSize: "big" }));
    act(() => shell.emit("reminder-animation-command", cmd("hidingHud", ID_A, { characterSize: "big" })));
    act(() => shell.emit("reminder-animation-command", cmd("walkingOut", ID_A, { characterSize: "big" })));
    expect(section()!.style.animationDuration).toBe("698ms");
    await settle(1399);
    expect(hiddenReports()).toEqual([]);
    await settle(1);
    expect(hiddenReports()).toEqual([{ reminderId: ID_A }]);
  });

  it.each(["revealingHud", "squatting", "idle"] as const)(
    "leaves an exit from %s as it was: no style on either exit phase",
    async (from) => {
      drawnAt(123);
      await mount(() => cmd("walkingIn"));
      act(() => shell.emit("reminder-animation-command", cmd(from)));
      for (const phase of ["hidingHud", "walkingOut"] as const) {
        act(() => shell.emit("reminder-animation-command", cmd(phase)));
        expect(section()!.dataset.phase).toBe(phase);
        expect(section()!.getAttribute("style")).toBeNull();
      }
    },
  );

  describe("while the engine runs the walk", () => {
    // The walk-in as the engine runs it: 500 ms into its 1,400, its keyframes as the page sets them.
    let keyframes: Keyframe[][] = [];
    const walk = {
      animationName: "reminder-walk-in",
      playState: "running",
      effect: {
        getComputedTiming: () => ({ duration: 1400, localTime: 500 }),
        setKeyframes: (frames: Keyframe[]) => keyframes.push(frames),
      },
    };
    beforeEach(() => {
      keyframes = [];
      Object.defineProperty(HTMLElement.prototype, "getAnimations", {
        configurable: true,
        value(this: HTMLElement) {
          return this.dataset.phase === "walkingIn" ? [walk] : [];
        },
      });
    });
    afterEach(() => {
      delete (HTMLElement.prototype as { getAnimations?: unknown }).getAnimations;
    });
    const stand = () => Number(/translateX\((.*)px\)/.exec(String(keyframes[0]!.at(-1)!.transform))![1]);

    it("lets it go on 64 ms, where the engine stops it, and holds the character where it stopped", async () => {
      drawnAt(123);
      await mount(() => cmd("walkingIn"));
      act(() => shell.emit("reminder-animation-command", cmd("hidingHud")));
      expect(keyframes).toHaveLength(1);
      expect(stand()).toBeCloseTo((123 * 836) / 900, 6);
      // The engine walks on; the exit is drawn once it stands, where it was told to, not where
      // a style read (as old as the last frame) may still find it.
      drawnAt(116);
      await settle(63);
      expect(section()!.dataset.phase).toBe("walkingIn");
      await settle(1);
      expect(section()!.dataset.phase).toBe("hidingHud");
      expect(hold()).toBe(`${stand()}px`);
      act(() => shell.emit("reminder-animation-command", cmd("walkingOut")));
      expect(hold()).toBe(`${stand()}px`);
      expect(section()!.style.animationDuration).toBe(`${holdAt(stand(), 288)!.walkOutMs}ms`);
    });

    it("draws the exit at once when the next command comes first, and drops it with the page", async () => {
      drawnAt(123);
      await mount(() => cmd("walkingIn"));
      const timers = vi.getTimerCount();
      act(() => shell.emit("reminder-animation-command", cmd("hidingHud")));
      drawnAt(118);
      await settle(30);
      act(() => shell.emit("reminder-animation-command", cmd("walkingOut")));
      expect(section()!.dataset.phase).toBe("walkingOut");
      expect(hold()).toBe(`${stand()}px`);
      await settle(64);
      expect(section()!.dataset.phase).toBe("walkingOut");
      expect(hold()).toBe(`${stand()}px`);

      act(() => shell.emit("reminder-animation-command", cmd("walkingIn", ID_B)));
      act(() => shell.emit("reminder-animation-command", cmd("hidingHud", ID_B)));
      act(() => lastRender!.unmount());
      expect(vi.getTimerCount()).toBe(timers);
    });
  });

  it("holds nothing for a walk-in that had ended, a page that first sees the exit, or the next reminder", async () => {
    drawnAt(0);
    await mount(() => cmd("walkingIn"));
    act(() => shell.emit("reminder-animation-command", cmd("hidingHud")));
    expect(section()!.getAttribute("style")).toBeNull();
    act(() => lastRender!.unmount());

    drawnAt(123);
    await mount(() => cmd("hidingHud"));
    act(() => shell.emit("reminder-animation-command", cmd("walkingOut")));
    expect(section()!.getAttribute("style")).toBeNull();

    act(() => shell.emit("reminder-animation-command", cmd("walkingIn", ID_B)));
    act(() => shell.emit("reminder-animation-command", cmd("hidingHud", ID_B)));
    expect(hold()).toBe("123px");
    act(() => shell.emit("reminder-animation-command", cmd("walkingIn")));
    expect(section()!.getAttribute("style")).toBeNull();
  });
});

describe("walk-out report", () => {
  it("reports 1,400 ms after walkingOut when no animation ends, once even with a repeat", async () => {
    await mount(() => cmd("walkingOut"));
    const timers = vi.getTimerCount();
    await settle(700);
    act(() => shell.emit("reminder-animation-command", cmd("walkingOut")));
    expect(vi.getTimerCount()).toBe(timers);
    await settle(699);
    expect(hiddenReports()).toEqual([]);
    await settle(1);
    expect(hiddenReports()).toEqual([{ reminderId: ID_A }]);
    await settle(5000);
    expect(hiddenReports()).toHaveLength(1);
  });

  it("reports on the section's own walk-out end, not on the sprite's, and the fallback then does nothing", async () => {
    await mount(() => cmd("walkingOut"));
    const sprite = section()!.querySelector(".pixel-character")!;
    fireEvent.animationEnd(sprite, { animationName: "pixel-sprite-sixteen-frames" });
    fireEvent.animationEnd(sprite, { animationName: "reminder-walk-out" });
    fireEvent.animationEnd(section()!, { animationName: "reminder-walk-in" });
    await settle();
    expect(hiddenReports()).toEqual([]);
    fireEvent.animationEnd(section()!, { animationName: "reminder-walk-out" });
    await settle();
    expect(hiddenReports()).toEqual([{ reminderId: ID_A }]);
    // The walked-out character is no longer drawn.
    expect(section()).toBeNull();
    await settle(2000);
    expect(hiddenReports()).toHaveLength(1);
  });

  it("draws nothing once walked out, and a walk-out's end that comes after the next command puts nothing away", async () => {
    await mount(() => cmd("walkingOut"));
    const old = section()!;
    act(() => {
      shell.emit("reminder-animation-command", cmd("walkingIn"));
      fireEvent.animationEnd(old, { animationName: "reminder-walk-out" });
    });
    for (const phase of ["revealingHud", "hidingHud", "walkingOut"] as const) {
      act(() => shell.emit("reminder-animation-command", cmd(phase)));
    }
    expect(section()?.dataset.phase).toBe("walkingOut");
    fireEvent.animationEnd(section()!, { animationName: "reminder-walk-out" });
    await settle();
    expect(section()).toBeNull();
  });

  it("sends one report when the animation end and the fallback race while the emit is in flight", async () => {
    const emit = deferred<unknown>();
    shell.handle("plugin:event|emit", () => emit.promise);
    await mount(() => cmd("walkingOut"));
    fireEvent.animationEnd(section()!, { animationName: "reminder-walk-out" });
    await settle(1400);
    emit.resolve(null);
    await settle(1000);
    expect(hiddenReports()).toHaveLength(1);
  });

  it("repeats a failing report every 100 ms until it succeeds", async () => {
    const times: number[] = [];
    let failures = 2;
    shell.handle("plugin:event|emit", () => {
      times.push(Date.now());
      return failures-- > 0 ? Promise.reject("emit failed") : null;
    });
    await mount(() => cmd("walkingOut"));
    const start = Date.now();
    await settle(2000);
    expect(times.map((t) => t - start)).toEqual([1400, 1500, 1600]);
    expect(hiddenReports()).toHaveLength(3);
  });

  it("stops repeating when the reminder moves on", async () => {
    shell.handle("plugin:event|emit", () => Promise.reject("emit failed"));
    await mount(() => cmd("walkingOut"));
    await settle(1600);
    const sent = hiddenReports().length;
    act(() => shell.emit("reminder-animation-command", cmd("walkingIn", ID_B)));
    await settle(1000);
    expect(hiddenReports()).toHaveLength(sent);
  });
});

describe("answers", () => {
  it("sends one answer for a double click and keeps both buttons disabled after success", async () => {
    await mount(() => cmd("idle"));
    fireEvent.click(logButton());
    fireEvent.click(logButton());
    fireEvent.click(dismissButton());
    await settle();
    expect(shell.callsOf("respond_to_reminder").map((c) => c.args)).toEqual([{ reminderId: ID_A, response: "log" }]);
    expect(logButton().hasAttribute("disabled")).toBe(true);
    expect(dismissButton().hasAttribute("disabled")).toBe(true);
    // A new phase of the same reminder keeps the answer state.
    act(() => shell.emit("reminder-animation-command", cmd("idle")));
    expect(logButton().hasAttribute("disabled")).toBe(true);
  });

  it("accepts an answer during walkingIn, while the HUD is invisible", async () => {
    await mount(() => cmd("walkingIn"));
    fireEvent.click(dismissButton());
    await settle();
    expect(shell.callsOf("respond_to_reminder").map((c) => c.args)).toEqual([{ reminderId: ID_A, response: "dismiss" }]);
  });

  it("shows the error text and enables the buttons again when the answer fails", async () => {
    shell.handle("respond_to_reminder", () => Promise.reject({ code: "storage", message: "disk full" }));
    await mount(() => cmd("squatting"));
    fireEvent.click(logButton());
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Could not send the reminder action. Try again.");
    expect(logButton().hasAttribute("disabled")).toBe(false);
    // The next attempt clears the error while it runs.
    shell.handle("respond_to_reminder", () => new Promise(() => undefined));
    fireEvent.click(dismissButton());
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows no error for a failure that arrives after the reminder moved to hidingHud", async () => {
    const answer = deferred<unknown>();
    shell.handle("respond_to_reminder", () => answer.promise);
    await mount(() => cmd("idle"));
    fireEvent.click(logButton());
    act(() => shell.emit("reminder-animation-command", cmd("hidingHud")));
    answer.reject("late");
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(logButton().hasAttribute("disabled")).toBe(true);
  });

  it("resets the answer state for a new reminder while the old answer is in flight", async () => {
    const answer = deferred<unknown>();
    shell.handle("respond_to_reminder", () => answer.promise);
    await mount(() => cmd("idle"));
    fireEvent.click(logButton());
    await settle();
    act(() => shell.emit("reminder-animation-command", cmd("walkingIn", ID_B)));
    expect(logButton().hasAttribute("disabled")).toBe(false);
    answer.reject("late failure of the old reminder");
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    shell.handle("respond_to_reminder", () => null);
    fireEvent.click(dismissButton());
    await settle();
    expect(shell.callsOf("respond_to_reminder").map((c) => c.args)).toEqual([
      { reminderId: ID_A, response: "log" },
      { reminderId: ID_B, response: "dismiss" },
    ]);
  });

  it("draws a preview reminder like any other", async () => {
    await mount(() => cmd("idle", ID_A, { preview: true }));
    fireEvent.click(logButton());
    await settle();
    expect(shell.callsOf("respond_to_reminder")).toHaveLength(1);
  });
});

describe("warning relay", () => {
  it("relays each new non-empty warning once and ignores a failed emit", async () => {
    const loads = [
      { warning: "The selected custom character could not be loaded." },
      { warning: "The selected custom character could not be loaded." },
      { warning: null },
      { warning: "The selected custom character could not be loaded." },
      { warning: "" },
    ];
    let index = 0;
    shell.handle("get_selected_character_assets", () => ({
      assets: { kind: "builtin", characterId: "tovarindle-athlete-one" },
      ...loads[Math.min(index++, loads.length - 1)],
    }));
    shell.handle("plugin:event|emit", () => Promise.reject("emit refused"));
    await mount();
    // The first two loads happen at start-up (mount and after the subscription).
    for (let i = 0; i < 3; i++) {
      act(() => shell.emit("character-library-changed"));
      await settle();
    }
    expect(shell.emitted("application-warning")).toEqual([
      "The selected custom character could not be loaded.",
      "The selected custom character could not be loaded.",
    ]);
  });
});

describe("robustness", () => {
  it("keeps the answer buttons working when the native side sends unreadable character assets", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    shell.handle("get_selected_character_assets", () => ({ assets: null, warning: null }));
    await mount(() => cmd("idle"));
    expect(document.querySelector(".pixel-character")).toBeNull();
    fireEvent.click(logButton());
    await settle();
    expect(shell.callsOf("respond_to_reminder")).toHaveLength(1);
    // A readable answer later draws the character again.
    shell.handle("get_selected_character_assets", () => ({
      assets: { kind: "builtin", characterId: "tovarindle-athlete-two" },
      warning: null,
    }));
    act(() => shell.emit("character-library-changed"));
    await settle();
    expect((document.querySelector(".pixel-character") as HTMLElement).dataset.assetId).toBe("tovarindle-athlete-two");
  });
});

describe("sheets", () => {
  /** Decodes that the test settles: each image's decode waits for its own call. */
  function controlledDecode() {
    const images: HTMLImageElement[] = [];
    const pending = new Map<HTMLImageElement, () => void>();
    Object.defineProperty(HTMLImageElement.prototype, "decode", {
      configurable: true,
      value(this: HTMLImageElement) {
        images.push(this);
        return new Promise<void>((resolve) => pending.set(this, resolve));
      },
    });
    return {
      urls: () => images.map((i) => i.getAttribute("src") ?? ""),
      images,
      finish: (image: HTMLImageElement) => pending.get(image)?.(),
      clear: () => (images.length = 0),
    };
  }

  afterEach(() => {
    delete (HTMLImageElement.prototype as { decode?: unknown }).decode;
    delete window.__TOVARINDLE_PANEL_PENDING__;
  });

  it("holds the three sheets only while a reminder draws, and starts the walk-in once its sheet is decoded", async () => {
    const decodes = controlledDecode();
    await mount();
    expect(decodes.urls()).toEqual([]);
    act(() => shell.emit("reminder-animation-command", cmd("walkingIn")));
    const one = builtinCharacterSprites["tovarindle-athlete-one"]!.sprites;
    expect(decodes.urls()).toEqual([one.walk.imageUrl, one.idle.imageUrl, one.squat.imageUrl]);
    // Paused at its first frame, and the panel told to stay covered, until the walk sheet is ready.
    expect(section()!.classList).toContain("reminder-panel--waiting");
    const pending = window.__TOVARINDLE_PANEL_PENDING__;
    expect(pending).toBeInstanceOf(Promise);
    await settle(120);
    decodes.finish(decodes.images[0]!);
    await settle();
    await expect(pending).resolves.toBeUndefined();
    expect(window.__TOVARINDLE_PANEL_PENDING__).toBeUndefined();
    expect(section()!.classList).not.toContain("reminder-panel--waiting");
    // It ends when its phase does: the wait is taken off its length.
    expect(section()!.style.animationDuration).toBe("1280ms");

    // Later phases draw new sprites of the same character: nothing is loaded again.
    decodes.clear();
    for (const phase of ["revealingHud", "squatting", "idle", "hidingHud", "walkingOut"] as const) {
      act(() => shell.emit("reminder-animation-command", cmd(phase)));
    }
    expect(decodes.urls()).toEqual([]);
    const held = [...decodes.images];
    fireEvent.animationEnd(section()!, { animationName: "reminder-walk-out" });
    await settle();
    // Walked out: nothing drawn and nothing held, also after a change of character.
    expect(section()).toBeNull();
    expect(held.every((image) => !image.hasAttribute("src"))).toBe(true);
    shell.handle("get_selected_character_assets", () => ({
      assets: { kind: "builtin", characterId: "tovarindle-athlete-two" },
      warning: null,
    }));
    act(() => shell.emit("character-library-changed"));
    await settle();
    expect(decodes.urls()).toEqual([]);

    // The next reminder holds its character's sheets again.
    act(() => shell.emit("reminder-animation-command", cmd("walkingIn", ID_B)));
    const two = builtinCharacterSprites["tovarindle-athlete-two"]!.sprites;
    expect(decodes.urls()).toEqual([two.walk.imageUrl, two.idle.imageUrl, two.squat.imageUrl]);
  });

  it("starts a walk-in whose sheet never decodes after 400 ms, and keeps its end", async () => {
    controlledDecode();
    await mount();
    act(() => shell.emit("reminder-animation-command", cmd("walkingIn")));
    await settle(399);
    expect(section()!.classList).toContain("reminder-panel--waiting");
    await settle(1);
    expect(section()!.classList).not.toContain("reminder-panel--waiting");
    expect(section()!.style.animationDuration).toBe("1000ms");
  });

  it("draws a walk-in at once, at its usual length, when its sheet is already decoded", async () => {
    await mount(() => cmd("walkingIn"));
    expect(section()!.classList).not.toContain("reminder-panel--waiting");
    expect(section()!.style.animationDuration).toBe("");
    expect(window.__TOVARINDLE_PANEL_PENDING__).toBeUndefined();
  });
});
