import { StrictMode } from "react";
import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CharacterSnapshot, CharacterStatus } from "../../ipc";
import { deferred, fakeShell, settle } from "../fixtures";
import { makeCharacterSnapshot, makeDraft, makeStatus, draftId } from "./fixtures";
import { createSingleFlight, pollBackoffDelay, toCharacterError, useCharacters } from "./useCharacters";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const events = ["character-state-changed", "character-library-changed", "character-resume-error"];

/** A fake native side that answers the snapshot and each draft's status from mutable tables. */
function characterShell(snapshot: CharacterSnapshot, statuses: Record<string, CharacterStatus | unknown> = {}) {
  const shell = fakeShell();
  const state = { snapshot, statuses };
  shell.handle("get_character_snapshot", () => state.snapshot);
  shell.handle("refresh_character_status", (args) => {
    const answer = state.statuses[String(args.characterId)];
    if (answer === undefined) return Promise.reject({ code: "character", message: "not pending" });
    return answer instanceof Rejection ? Promise.reject(answer.reason) : answer;
  });
  return Object.assign(shell, {
    state,
    passes: () => shell.callsOf("get_character_snapshot").length,
    refreshed: () => shell.callsOf("refresh_character_status").map((call) => call.args.characterId),
  });
}

class Rejection {
  constructor(readonly reason: unknown) {}
}
const rejects = (code: string, message = `${code} failed`) => new Rejection({ code, message });

async function mountHook(initial: { active: boolean; enabled?: boolean } = { active: true }, strict = false) {
  const hook = renderHook(({ active, enabled }) => useCharacters(active, enabled), {
    initialProps: { active: initial.active, enabled: initial.enabled ?? true },
    wrapper: strict ? StrictMode : undefined,
  });
  await settle();
  return hook;
}

describe("createSingleFlight", () => {
  it("folds any number of requests during a run into one more run, whose result every caller gets", async () => {
    let runs = 0;
    const answers = [deferred<string>(), deferred<string>()];
    const flight = createSingleFlight(() => true, () => answers[runs++]!.promise);
    const first = flight.request();
    const joined = [flight.request(), flight.request(), flight.request()];
    answers[0]!.resolve("first");
    await settle();
    expect(runs).toBe(2);
    answers[1]!.resolve("second");
    expect(await Promise.all([first, ...joined])).toEqual(["second", "second", "second", "second"]);
    expect(runs).toBe(2);
  });

  it("runs nothing while inactive and resolves null when it turns inactive during a run", async () => {
    let active = false;
    const answer = deferred<string>();
    const run = vi.fn(() => answer.promise);
    const flight = createSingleFlight(() => active, run);
    expect(await flight.request()).toBeNull();
    expect(run).not.toHaveBeenCalled();
    active = true;
    const pending = flight.request();
    active = false;
    answer.resolve("late");
    expect(await pending).toBeNull();
  });
});

describe("pollBackoffDelay", () => {
  it.each([
    [0, 0, 8_000],
    [1, 0, 8_000],
    [1, 0.5, 10_000],
    [1, 0.999999, 12_000],
    [2, 0, 16_000],
    [2, 0.999999, 24_000],
    [3, 0.5, 40_000],
    [4, 0, 48_000],
    [4, 0.999999, 60_000],
    [40, 0.75, 60_000],
    // 10,000 × 0.80005 is 8,000.5: a half rounds up.
    [1, 0.000125, 8_001],
    [1, 0.0001, 8_000],
  ])("waits after %i network failures with random %f: %i ms", (failures, random, delay) => {
    expect(pollBackoffDelay(failures, () => random)).toBe(delay);
  });
});

describe("toCharacterError", () => {
  it.each([
    ["a command error", { code: "network", message: "The character service could not be reached." }, "The character service could not be reached.", "network"],
    ["a plain text", "Command get_character_snapshot not allowed by ACL", "Command get_character_snapshot not allowed by ACL", undefined],
    ["an Error", new Error("boom"), "boom", undefined],
    ["a record without a message", { code: "credential_vault" }, "Character status is unavailable.", "credential_vault"],
    ["a number", 7, "Character status is unavailable.", undefined],
  ])("turns %s into an Error", (_name, value, message, code) => {
    const error = toCharacterError(value);
    expect(error).toBeInstanceOf(Error);
    expect(error.message).toBe(message);
    expect(error.code).toBe(code);
  });
});

describe("useCharacters", () => {
  it("subscribes to the three events before its first pass, once each under strict mode, and none after unmount", async () => {
    const shell = characterShell(makeCharacterSnapshot());
    const listenGate = deferred<void>();
    shell.handle("plugin:event|listen", async (_args, fallback) => {
      await listenGate.promise;
      return fallback();
    });
    const hook = await mountHook({ active: true }, true);
    expect(hook.result.current.loading).toBe(true);
    expect(shell.passes()).toBe(0);
    listenGate.resolve();
    await settle();
    expect(shell.passes()).toBe(1);
    for (const event of events) expect(shell.listenerCount(event)).toBe(1);
    expect(hook.result.current).toMatchObject({ loading: false, error: null, actionRequired: false });
    hook.unmount();
    await settle();
    for (const event of events) expect(shell.listenerCount(event)).toBe(0);
    expect(shell.callbackCount()).toBe(0);
  });

  it("does nothing while not enabled, and starts when enabled", async () => {
    const shell = characterShell(makeCharacterSnapshot());
    const hook = await mountHook({ active: true, enabled: false });
    expect(hook.result.current.loading).toBe(false);
    expect(await act(() => hook.result.current.refresh())).toBeNull();
    expect(shell.calls).toEqual([]);
    hook.rerender({ active: true, enabled: true });
    expect(hook.result.current.loading).toBe(true);
    await settle();
    expect(shell.passes()).toBe(1);
    expect(hook.result.current.snapshot).toEqual(makeCharacterSnapshot());
  });

  // Each row: a draft's stored status and the status the service reports; whether a pass asks
  // for it, whether it keeps polling, and whether it needs the user.
  it.each([
    ["draft", undefined, false, false, false],
    ["failed", "generatingBase", false, false, false],
    ["generatingBase", "generatingBase", true, true, false],
    ["generatingAnimations", "generatingAnimations", true, true, false],
    ["packaging", "packaging", true, true, false],
    ["ready", "ready", true, true, false],
    ["underReview", "underReview", true, true, false],
    ["awaitingSelection", "awaitingSelection", true, false, true],
    ["actionRequired", "actionRequired", true, false, true],
    ["generatingBase", "actionRequired", true, false, true],
  ])("a draft stored as %s and reported %s: refreshed %s, polled %s, action required %s", async (stored, reported, refreshed, polled, action) => {
    const shell = characterShell(makeCharacterSnapshot({ pending: [makeDraft(1, stored)] }), {
      [draftId(1)]: reported === undefined ? undefined : makeStatus(1, reported),
    });
    const hook = await mountHook();
    expect(shell.refreshed()).toEqual(refreshed ? [draftId(1)] : []);
    expect(hook.result.current.actionRequired).toBe(action);
    await settle(4_999);
    expect(shell.passes()).toBe(1);
    await settle(1);
    expect(shell.passes()).toBe(polled ? 2 : 1);
  });

  it("counts a chosen candidate as running and an unchosen one as waiting for the user", async () => {
    const waiting = makeStatus(1, "awaitingSelection", { candidates: [], selectedCandidateId: null });
    const shell = characterShell(makeCharacterSnapshot({ pending: [makeDraft(1, "awaitingSelection")] }), {
      [draftId(1)]: waiting,
    });
    const hook = await mountHook();
    expect(hook.result.current.actionRequired).toBe(true);
    shell.state.statuses[draftId(1)] = { ...waiting, selectedCandidateId: "candidate-A" };
    // Recording a made choice starts a pass at once; another status starts none.
    act(() => hook.result.current.updateStatus(makeStatus(1, "generatingAnimations")));
    await settle();
    expect(shell.passes()).toBe(1);
    act(() => hook.result.current.updateStatus({ ...waiting, selectedCandidateId: "candidate-A" }));
    expect(hook.result.current.actionRequired).toBe(false);
    await settle();
    expect(shell.passes()).toBe(2);
    await settle(5_000);
    expect(shell.passes()).toBe(3);
  });

  it("drops the status of a draft stored as failed, keeps one recorded during a pass, and replaces a fetched one", async () => {
    const shell = characterShell(
      makeCharacterSnapshot({ pending: [makeDraft(1, "generatingBase"), makeDraft(2, "generatingBase"), makeDraft(3, "packaging")] }),
      { [draftId(1)]: makeStatus(1, "generatingBase"), [draftId(2)]: makeStatus(2, "generatingBase"), [draftId(3)]: makeStatus(3, "packaging") },
    );
    const hook = await mountHook({ active: false });
    expect([...hook.result.current.statuses.keys()]).toEqual([draftId(1), draftId(2), draftId(3)]);

    const slow = deferred<unknown>();
    shell.state.snapshot = makeCharacterSnapshot({
      pending: [makeDraft(1, "failed"), makeDraft(2, "generatingBase"), makeDraft(3, "packaging")],
    });
    shell.state.statuses[draftId(3)] = makeStatus(3, "ready");
    shell.handle("refresh_character_status", (args) =>
      args.characterId === draftId(2) ? slow.promise : shell.state.statuses[String(args.characterId)],
    );
    const pass = hook.result.current.refresh();
    await settle();
    // Recorded while the pass waits: draft 2 keeps it (its call fails), draft 3 gets the fetched one.
    act(() => {
      hook.result.current.updateStatus(makeStatus(2, "generatingAnimations"));
      hook.result.current.updateStatus(makeStatus(3, "generatingAnimations"));
    });
    slow.reject({ code: "character", message: "gone" });
    await settle();
    await pass;
    expect(shell.refreshed().slice(3)).toEqual([draftId(2), draftId(3)]);
    const statuses = hook.result.current.statuses;
    expect(statuses.has(draftId(1))).toBe(false);
    expect(statuses.get(draftId(2))?.status).toBe("generatingAnimations");
    expect(statuses.get(draftId(3))?.status).toBe("ready");
    expect(hook.result.current.error?.message).toBe("gone");
  });

  it("polls only while the route is shown, and 5 s after it is shown again, not at once", async () => {
    const shell = characterShell(makeCharacterSnapshot({ pending: [makeDraft(1, "packaging")] }), {
      [draftId(1)]: makeStatus(1, "packaging"),
    });
    const hook = await mountHook();
    hook.rerender({ active: false, enabled: true });
    await settle(30_000);
    expect(shell.passes()).toBe(1);
    hook.rerender({ active: true, enabled: true });
    await settle(4_999);
    expect(shell.passes()).toBe(1);
    await settle(1);
    expect(shell.passes()).toBe(2);
  });

  it("backs off after network failures with the jitter and returns to 5 s after a success", async () => {
    const random = vi.spyOn(Math, "random").mockReturnValue(0.5);
    const shell = characterShell(makeCharacterSnapshot({ pending: [makeDraft(1, "generatingBase")] }), {
      [draftId(1)]: rejects("network", "The character service could not be reached."),
    });
    const hook = await mountHook();
    const passTimes: number[] = [];
    const start = Date.now();
    shell.handle("get_character_snapshot", () => {
      passTimes.push(Date.now() - start);
      return shell.state.snapshot;
    });
    expect(hook.result.current.error).toMatchObject({ code: "network", message: "The character service could not be reached." });
    // Failures 1 to 5 wait 10, 20, 40, 60 and 60 s at the middle of the jitter.
    await settle(10_000 + 20_000 + 40_000 + 60_000 + 60_000);
    expect(passTimes).toEqual([10_000, 30_000, 70_000, 130_000, 190_000]);
    expect(random).toHaveBeenCalledTimes(6);
    shell.state.statuses[draftId(1)] = makeStatus(1, "generatingBase");
    await settle(60_000);
    expect(passTimes).toHaveLength(6);
    expect(hook.result.current.error).toBeNull();
    await settle(4_999);
    expect(passTimes).toHaveLength(6);
    await settle(1);
    expect(passTimes).toHaveLength(7);
  });

  it("stops polling while the vault is locked, ranks its failure first, and resumes after a successful pass", async () => {
    const shell = characterShell(
      makeCharacterSnapshot({ pending: [makeDraft(1, "generatingBase"), makeDraft(2, "generatingBase")] }),
      { [draftId(1)]: rejects("network"), [draftId(2)]: rejects("credential_vault", "vault locked") },
    );
    const hook = await mountHook();
    expect(hook.result.current.error).toMatchObject({ code: "credential_vault", message: "vault locked" });
    await settle(120_000);
    expect(shell.passes()).toBe(1);

    // An event still runs a pass; a fully successful one clears the error and polls again.
    shell.state.statuses = { [draftId(1)]: makeStatus(1, "generatingBase"), [draftId(2)]: makeStatus(2, "generatingBase") };
    shell.emit("character-library-changed");
    await settle();
    expect(shell.passes()).toBe(2);
    expect(hook.result.current.error).toBeNull();
    await settle(5_000);
    expect(shell.passes()).toBe(3);
  });

  it.each([
    ["storage", 5_000],
    ["network", 10_000],
  ])("retries a failed first snapshot (%s) while the route is shown, even with nothing known to run", async (code, wait) => {
    vi.spyOn(Math, "random").mockReturnValue(0.5);
    const shell = characterShell(makeCharacterSnapshot());
    shell.handle("get_character_snapshot", () => Promise.reject({ code, message: "no snapshot" }));
    const hook = await mountHook();
    expect(hook.result.current).toMatchObject({ snapshot: null, loading: false });
    expect(hook.result.current.error?.message).toBe("no snapshot");
    await settle(wait);
    expect(shell.passes()).toBe(2);
  });

  it("does not retry a failed first snapshot while the route is hidden, nor when it is shown later", async () => {
    const shell = characterShell(makeCharacterSnapshot());
    shell.handle("get_character_snapshot", () => Promise.reject({ code: "storage", message: "no snapshot" }));
    const hook = await mountHook({ active: false });
    await settle(30_000);
    hook.rerender({ active: true, enabled: true });
    await settle(30_000);
    expect(shell.passes()).toBe(1);
    shell.emit("character-resume-error", { characterId: draftId(1), status: "failed", message: "x" });
    await settle();
    expect(shell.passes()).toBe(2);
  });

  it("keeps the snapshot when a later snapshot call fails", async () => {
    const shell = characterShell(makeCharacterSnapshot({ warning: "first" }));
    const hook = await mountHook({ active: false });
    shell.handle("get_character_snapshot", () => Promise.reject("Command get_character_snapshot not allowed by ACL"));
    expect(await act(() => hook.result.current.refresh())).toBeNull();
    expect(hook.result.current.snapshot?.warning).toBe("first");
    expect(hook.result.current.error?.message).toBe("Command get_character_snapshot not allowed by ACL");
  });

  it("makes five events during a pass cost exactly one more pass, and hands every caller its snapshot", async () => {
    const shell = characterShell(makeCharacterSnapshot());
    const hook = await mountHook({ active: false });
    const answers = [deferred<unknown>(), deferred<unknown>()];
    let n = 0;
    shell.handle("get_character_snapshot", () => answers[n++]!.promise);
    const first = hook.result.current.refresh();
    for (let i = 0; i < 5; i++) shell.emit(events[i % 3]!);
    const joined = hook.result.current.refresh();
    answers[0]!.resolve(makeCharacterSnapshot({ warning: "older" }));
    await settle();
    answers[1]!.resolve(makeCharacterSnapshot({ warning: "newer" }));
    await settle();
    const results = await Promise.all([first, joined]);
    expect(results.map((snapshot) => snapshot?.warning)).toEqual(["newer", "newer"]);
    expect(n).toBe(2);
  });

  it.each([
    ["character-state-changed", 1],
    ["character-library-changed", 1],
    ["character-resume-error", 0],
  ])("retries a refused subscription of %s every 250 ms; its late success asks for %i more passes", async (event, extra) => {
    const shell = characterShell(makeCharacterSnapshot());
    let refusals = 2;
    shell.handle("plugin:event|listen", (args, fallback) =>
      args.event === event && refusals-- > 0 ? Promise.reject("listen refused") : fallback(),
    );
    const hook = await mountHook({ active: false });
    expect(shell.passes()).toBe(1);
    expect(hook.result.current.error).toBeNull();
    const attempts = () => shell.callsOf("plugin:event|listen").filter((call) => call.args.event === event).length;
    await settle(249);
    expect(attempts()).toBe(1);
    await settle(1);
    expect(attempts()).toBe(2);
    await settle(250);
    expect(attempts()).toBe(3);
    expect(shell.listenerCount(event)).toBe(1);
    expect(shell.passes()).toBe(1 + extra);
    // Every refused attempt left nothing behind in the bridge.
    expect(shell.callbackCount()).toBe(3);
  });

  it("after unmount runs no timer, no retry and no late pass", async () => {
    const shell = characterShell(makeCharacterSnapshot({ pending: [makeDraft(1, "generatingBase")] }), {
      [draftId(1)]: makeStatus(1, "generatingBase"),
    });
    shell.handle("plugin:event|listen", (args, fallback) =>
      args.event === "character-resume-error" ? Promise.reject("listen refused") : fallback(),
    );
    const hook = await mountHook();
    const refresh = hook.result.current.refresh;
    const calls = shell.calls.length;
    hook.unmount();
    await settle(60_000);
    expect(await refresh()).toBeNull();
    expect(shell.calls.slice(calls).map((call) => call.command)).toEqual([
      "plugin:event|unlisten",
      "plugin:event|unlisten",
    ]);
  });
});
