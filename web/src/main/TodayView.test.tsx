import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TodayView } from "./TodayView";
import { nextReminderText } from "./todayText";
import { fakeShell, makeSnapshot, settle, refuses } from "./fixtures";

process.env.TZ = "America/New_York";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const at = (y: number, m: number, d: number, h: number, min = 0) => new Date(y, m - 1, d, h, min);

describe("texts", () => {
  it.each([
    [0, "0 squat snacks today"],
    [1, "1 squat snack today"],
    [2, "2 squat snacks today"],
  ])("counts %i", (count, text) => {
    fakeShell();
    render(<TodayView snapshot={makeSnapshot({ todaySnackCount: count })} now={at(2026, 3, 4, 8)} />);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(text);
  });

  // Wednesday, March 4, 2026, 08:00 local time.
  const now = at(2026, 3, 4, 8);
  it.each([
    ["later today", at(2026, 3, 4, 9, 5).getTime(), "Next reminder at 9:05 AM"],
    ["just after midnight", at(2026, 3, 5, 0, 30).getTime(), "Next reminder tomorrow at 12:30 AM"],
    ["days ahead", at(2026, 3, 6, 14).getTime(), "Next reminder Friday at 2:00 PM"],
    ["on an earlier day", at(2026, 3, 2, 14).getTime(), "Next reminder Monday at 2:00 PM"],
    ["none", null, "No reminders scheduled"],
    ["not a time", Number.NaN, "No reminders scheduled"],
    ["out of range", 9e15, "No reminders scheduled"],
  ])("reads a reminder %s", (_, ms, text) => {
    const written = nextReminderText(ms, now);
    expect(written).toBe(text);
    // Some engines format "9:05\u202fAM"; the page shows a plain space either way.
    expect(written).not.toMatch(/[\u202f\u00a0]/);
  });

  it("reads the pause whatever the next reminder holds", () => {
    fakeShell();
    const snapshot = makeSnapshot({ pausedUntilMs: at(2026, 3, 5, 0).getTime(), nextReminderMs: at(2026, 3, 4, 9).getTime() });
    render(<TodayView snapshot={snapshot} now={now} />);
    expect(screen.getByText("Reminders paused until tomorrow")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Resume Reminders" })).toBeTruthy();
  });

  it("turns the tomorrow form into the same-day form 100 ms after local midnight, and keeps re-arming", async () => {
    fakeShell();
    vi.setSystemTime(at(2026, 3, 4, 23, 59));
    const snapshot = makeSnapshot({ nextReminderMs: at(2026, 3, 5, 9).getTime() });
    render(<TodayView snapshot={snapshot} />);
    expect(screen.getByText("Next reminder tomorrow at 9:00 AM")).toBeTruthy();
    await settle(60_000);
    expect(screen.getByText("Next reminder tomorrow at 9:00 AM")).toBeTruthy();
    await settle(100);
    expect(screen.getByText("Next reminder at 9:00 AM")).toBeTruthy();
    await settle(24 * 3_600_000);
    expect(screen.getByText("Next reminder Thursday at 9:00 AM")).toBeTruthy();
  });
});

describe("Log 10 Squats", () => {
  const logButton = () => screen.getByRole("button", { name: /Log(ging)? 10 Squats/ });

  it("logs once for a double click and a click during the cooldown, which lasts 10 s", async () => {
    const shell = fakeShell();
    const onSnapshot = vi.fn();
    const log = shell.pending("log_manual_squats");
    shell.pending("log_manual_squats").resolve(makeSnapshot({ todaySnackCount: 2 }));
    let token = 0;
    render(<TodayView snapshot={makeSnapshot()} beginSnapshotCommand={() => ++token} onSnapshot={onSnapshot} />);
    fireEvent.click(logButton());
    fireEvent.click(logButton());
    expect(logButton().getAttribute("aria-label")).toBe("Logging 10 Squats");
    expect(logButton().textContent).toBe("Logging…");
    const result = makeSnapshot({ todaySnackCount: 1 });
    log.resolve(result);
    await settle();
    expect(onSnapshot).toHaveBeenCalledWith(result, 1);
    expect(refuses(logButton())).toBe(true);
    expect(logButton().className).toContain("today-log-button--cooldown");
    fireEvent.click(logButton());
    await settle(9_999);
    expect(refuses(logButton())).toBe(true);
    await settle(1);
    expect(refuses(logButton())).toBe(false);
    expect(document.querySelector(".today-log-button__cooldown")).toBeNull();
    expect(shell.callsOf("log_manual_squats")).toHaveLength(1);
  });

  it("starts no cooldown after a failure and shows the message until the next action", async () => {
    const shell = fakeShell();
    shell.pending("log_manual_squats").reject({ code: "storage", message: "failed to log squats: disk full" });
    const again = shell.pending("log_manual_squats");
    render(<TodayView snapshot={makeSnapshot()} />);
    fireEvent.click(logButton());
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("failed to log squats: disk full");
    expect(refuses(logButton())).toBe(false);
    fireEvent.click(logButton());
    expect(screen.queryByRole("alert")).toBeNull();
    again.resolve(makeSnapshot());
    await settle();
  });

  it("still cools down, without forwarding, when the dashboard moved on during the command", async () => {
    const shell = fakeShell();
    const log = shell.pending("log_manual_squats");
    const onSnapshot = vi.fn();
    const { rerender } = render(<TodayView snapshot={makeSnapshot()} onSnapshot={onSnapshot} dashboardRevision={1} />);
    fireEvent.click(logButton());
    rerender(<TodayView snapshot={makeSnapshot({ todaySnackCount: 1 })} onSnapshot={onSnapshot} dashboardRevision={2} />);
    log.resolve(makeSnapshot({ todaySnackCount: 1 }));
    await settle();
    expect(onSnapshot).not.toHaveBeenCalled();
    expect(refuses(logButton())).toBe(true);
  });

  it("continues the overlay from the time left when the route is hidden and shown again", async () => {
    const shell = fakeShell();
    shell.pending("log_manual_squats").resolve(makeSnapshot());
    const snapshot = makeSnapshot();
    const { rerender } = render(<TodayView snapshot={snapshot} isActive />);
    fireEvent.click(logButton());
    await settle();
    const overlay = () => document.querySelector<HTMLElement>(".today-log-button__cooldown");
    expect(overlay()?.style.animationDelay).toBe("0ms");
    await settle(1_000);
    rerender(<TodayView snapshot={snapshot} isActive={false} />);
    await settle(4_000);
    rerender(<TodayView snapshot={snapshot} isActive />);
    expect(overlay()?.style.animationDelay).toBe("-5000ms");
    await settle(5_000);
    expect(overlay()).toBeNull();
  });
});

describe("pause and resume", () => {
  it("pauses, then resumes from the shown snapshot, each running once at a time", async () => {
    const shell = fakeShell();
    const pause = shell.pending("pause_until_tomorrow");
    shell.pending("resume_reminders").resolve(makeSnapshot());
    const paused = makeSnapshot({ pausedUntilMs: 1 });
    const onSnapshot = vi.fn();
    const { rerender } = render(<TodayView snapshot={makeSnapshot()} onSnapshot={onSnapshot} />);
    fireEvent.click(screen.getByRole("button", { name: "Pause Until Tomorrow" }));
    const busy = screen.getByRole("button", { name: "Pausing Reminders" });
    expect(busy.textContent).toBe("Pausing…");
    fireEvent.click(busy);
    pause.resolve(paused);
    await settle();
    expect(onSnapshot).toHaveBeenLastCalledWith(paused, 1);
    rerender(<TodayView snapshot={paused} onSnapshot={onSnapshot} />);
    fireEvent.click(screen.getByRole("button", { name: "Resume Reminders" }));
    expect(screen.getByRole("button", { name: "Resuming Reminders" }).textContent).toBe("Resuming…");
    await settle();
    expect(shell.callsOf("pause_until_tomorrow")).toHaveLength(1);
    expect(shell.callsOf("resume_reminders")).toHaveLength(1);
    expect(onSnapshot).toHaveBeenCalledTimes(2);
  });

  it("forwards only results newer than the last one it forwarded", async () => {
    const shell = fakeShell();
    const log = shell.pending("log_manual_squats");
    const pause = shell.pending("pause_until_tomorrow");
    const onSnapshot = vi.fn();
    render(<TodayView snapshot={makeSnapshot()} onSnapshot={onSnapshot} />);
    fireEvent.click(screen.getByRole("button", { name: "Log 10 Squats" }));
    fireEvent.click(screen.getByRole("button", { name: "Pause Until Tomorrow" }));
    const pausedResult = makeSnapshot({ pausedUntilMs: 1 });
    pause.resolve(pausedResult);
    await settle();
    log.resolve(makeSnapshot({ todaySnackCount: 1 }));
    await settle();
    expect(onSnapshot.mock.calls).toEqual([[pausedResult, 2]]);
  });
});
