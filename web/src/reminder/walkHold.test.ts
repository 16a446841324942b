import { afterEach, describe, expect, it, vi } from "vitest";
import type { ReminderAnimationCommand, ReminderPhase } from "../ipc";
import { holdAt, holdStyle, nextHold, stopWalkAfter, translationX, type WalkHold } from "./walkHold";

const ID_A = "6f1c2a1e-0b7d-4c35-9a51-3f7de1a0c001";
const ID_B = "6f1c2a1e-0b7d-4c35-9a51-3f7de1a0c002";
const cmd = (phase: ReminderPhase, reminderId = ID_A): ReminderAnimationCommand => ({
  reminderId,
  phase,
  preview: false,
  characterSize: "small",
  squatCycles: phase === "squatting" ? 10 : 0,
});

describe("translationX", () => {
  it.each([
    ["none", 0],
    ["", 0],
    ["matrix(1, 0, 0, 1, 123.5, 0)", 123.5],
    ["matrix(-1, 0, 0, 1, 0, 0)", 0],
    ["matrix3d(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 166.25, 0, 0, 1)", 166.25],
    ["matrix(1, 0, 0, 1, NaN, 0)", 0],
    ["translateX(40px)", 0],
  ])("%s gives %d", (transform, x) => {
    expect(translationX(transform)).toBe(x);
  });
});

describe("holdAt", () => {
  it.each([
    // offset, width: the walk-out's length, in the usual walk's proportion to what is left of it
    [0, 288, null],
    [0.4, 288, null],
    [123, 288, { offsetPx: 123, walkOutMs: 880 }],
    [166, 288, { offsetPx: 166, walkOutMs: 698 }],
    [331.2, 288, { offsetPx: 331.2, walkOutMs: 0 }],
    [500, 288, { offsetPx: 331.2, walkOutMs: 0 }],
    [123, 0, null],
    [Number.NaN, 288, null],
  ])("offset %d of a %d px section", (offset, width, hold) => {
    const got = holdAt(offset, width);
    if (hold === null) expect(got).toBeNull();
    else {
      expect(got!.offsetPx).toBeCloseTo(hold.offsetPx, 6);
      expect(got!.walkOutMs).toBe(hold.walkOutMs);
    }
  });

  it("walks the rest at the usual speed: distance over time stays that of the whole walk-out", () => {
    const whole = (1.15 * 288) / 1400;
    for (const offset of [10, 60, 123, 166, 250]) {
      const hold = holdAt(offset, 288)!;
      expect((1.15 * 288 - offset) / hold.walkOutMs).toBeCloseTo(whole, 2);
    }
  });
});

describe("nextHold", () => {
  const held: WalkHold = { offsetPx: 123, walkOutMs: 880 };
  const read = () => held;
  const never = () => {
    throw new Error("read where nothing is to be read");
  };

  it.each([
    ["walkingIn", "hidingHud", null, read, held],
    ["hidingHud", "walkingOut", held, never, held],
    ["hidingHud", "hidingHud", held, never, held],
    ["walkingOut", "walkingOut", held, never, held],
    // exits from the later phases: nothing held, nothing read
    ["revealingHud", "hidingHud", null, never, null],
    ["squatting", "hidingHud", null, never, null],
    ["idle", "hidingHud", null, never, null],
    ["hidingHud", "walkingOut", null, never, null],
    ["walkingIn", "revealingHud", null, never, null],
    // a walk-out's hold does not outlive it
    ["walkingOut", "walkingIn", held, never, null],
  ] as const)("%s then %s", (from, to, before, reader, after) => {
    expect(nextHold(cmd(from), cmd(to), before, reader)).toEqual(after);
  });

  it("holds nothing when the walk-in had already ended", () => {
    expect(nextHold(cmd("walkingIn"), cmd("hidingHud"), null, () => null)).toBeNull();
  });

  it("drops the hold for another reminder, a first command and none", () => {
    expect(nextHold(cmd("hidingHud"), cmd("walkingOut", ID_B), held, never)).toBeNull();
    expect(nextHold(cmd("walkingIn"), cmd("hidingHud", ID_B), null, never)).toBeNull();
    expect(nextHold(null, cmd("walkingOut"), held, never)).toBeNull();
    expect(nextHold(cmd("walkingOut"), null, held, never)).toBeNull();
  });
});

describe("holdStyle", () => {
  const held: WalkHold = { offsetPx: 123.5, walkOutMs: 878 };
  it.each([
    ["hidingHud", held, { "--reminder-hold-offset": "123.5px" }],
    ["walkingOut", held, { "--reminder-hold-offset": "123.5px", animationDuration: "878ms" }],
    ["walkingIn", held, undefined],
    ["hidingHud", null, undefined],
    ["walkingOut", null, undefined],
  ] as const)("%s", (phase, hold, style) => {
    expect(holdStyle(phase, hold)).toEqual(style);
  });
});

describe("stopWalkAfter", () => {
  afterEach(() => {
    vi.restoreAllMocks();
  });

  // A section whose walk-in the engine runs: `elapsed` of its `duration`, drawn `x` px right of its standing place.
  function walking({ x = 123, elapsed = 500, duration = 1400, playState = "running", name = "reminder-walk-in" } = {}) {
    const set: Keyframe[][] = [];
    const section = document.createElement("section");
    const effect = { getComputedTiming: () => ({ duration, localTime: elapsed }), setKeyframes: (k: Keyframe[]) => set.push(k) };
    section.getAnimations = () => [{ animationName: name, playState, effect } as unknown as Animation];
    vi.spyOn(window, "getComputedStyle").mockReturnValue({ transform: `matrix(1, 0, 0, 1, ${x}, 0)` } as CSSStyleDeclaration);
    return { section, set };
  }
  // Where keyframes of translateX() put the section `t` ms into a walk of `duration`.
  const placeAt = (frames: Keyframe[], t: number, duration: number) => {
    const x = (f: Keyframe) => Number(/^translateX\((.*)px\)$/.exec(String(f.transform))![1]);
    const k = Math.max(frames.findIndex((f) => Number(f.offset) >= t / duration), 1);
    const a = frames[k - 1]!, b = frames[k]!;
    return x(a) + ((x(b) - x(a)) * (t / duration - Number(a.offset))) / (Number(b.offset) - Number(a.offset));
  };

  it.each([
    // elapsed, duration (shorter after a wait for the sheet), the place now
    [500, 1400, 123],
    [100, 1400, 178.3],
    [300, 1100, 140],
  ])("%d ms into a %d ms walk: the same walk until 64 ms on, then standing there", (elapsed, duration, x) => {
    const { section, set } = walking({ x, elapsed, duration });
    const line = (t: number) => (x * (duration - t)) / (duration - elapsed);
    const stop = stopWalkAfter(section, 64)!;
    expect(stop.inMs).toBe(64);
    expect(stop.offsetPx).toBeCloseTo(line(elapsed + 64), 6);
    expect(set).toHaveLength(1);
    for (let t = 0; t <= duration; t += 10)
      expect(placeAt(set[0]!, t, duration)).toBeCloseTo(line(Math.min(t, elapsed + 64)), 6);
  });

  it("waits for a walk that ends sooner, at its standing place, without touching it", () => {
    const { section, set } = walking({ elapsed: 1380 });
    expect(stopWalkAfter(section, 64)).toEqual({ offsetPx: 0, inMs: 20 });
    expect(set).toEqual([]);
  });

  it.each([
    ["waiting for its sheet", { playState: "paused" }],
    ["at its end", { playState: "finished", elapsed: 1400 }],
    ["of another animation", { name: "reminder-walk-out" }],
  ])("has nothing to stop for a walk %s", (_, walk) => {
    const { section, set } = walking(walk);
    expect(stopWalkAfter(section, 64)).toBeNull();
    expect(set).toEqual([]);
  });

  it("has nothing to stop in an engine without animations to read", () => {
    expect(stopWalkAfter(document.createElement("section"), 64)).toBeNull();
  });
});
