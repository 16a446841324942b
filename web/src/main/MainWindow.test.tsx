import { StrictMode } from "react";
import { fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MainWindow } from "./MainWindow";
import { makeCandidate, makeCharacterSnapshot, makeDraft, makeStatus } from "./character/fixtures";
import { fakeShell, makeSnapshot, settle } from "./fixtures";

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 2, 4, 10, 0));
  window.scrollTo = vi.fn();
});
afterEach(() => {
  vi.useRealTimers();
});

const todayCount = () => screen.getByRole("heading", { level: 1, name: /today$/ }).textContent;

describe("useDashboard through MainWindow", () => {
  it("shows the loading state, then lets an event that arrives during the fetch win", async () => {
    const shell = fakeShell();
    const fetch = shell.pending("get_dashboard_snapshot");
    const view = render(
      <StrictMode>
        <MainWindow />
      </StrictMode>,
    );
    expect(screen.getByRole("status").textContent).toContain("Loading Tovarindle…");
    await settle();
    // One live listener of each event survives the mount, unmount and mount of strict mode.
    for (const event of ["dashboard-changed", "update-available", "application-warning"]) {
      expect(shell.listenerCount(event)).toBe(1);
    }

    shell.emit("dashboard-changed", makeSnapshot({ todaySnackCount: 2 }));
    await settle();
    expect(todayCount()).toBe("2 squat snacks today");

    fetch.resolve(makeSnapshot({ todaySnackCount: 7 }));
    await settle();
    expect(todayCount()).toBe("2 squat snacks today");

    view.unmount();
    await settle();
    for (const event of ["dashboard-changed", "update-available", "application-warning"]) {
      expect(shell.listenerCount(event)).toBe(0);
    }
  });

  it("shows the fetched snapshot with the listener error, and Retry subscribes again", async () => {
    const shell = fakeShell();
    let failListen = true;
    shell.handle("plugin:event|listen", (args, fallback) =>
      failListen && args.event === "dashboard-changed" ? Promise.reject("listen refused") : fallback(),
    );
    shell.handle("get_dashboard_snapshot", () => makeSnapshot({ todaySnackCount: 1 }));
    render(<MainWindow />);
    await settle();
    expect(todayCount()).toBe("1 squat snack today");
    const alert = screen.getByText("listen refused").closest(".shell-warning") as HTMLElement;

    failListen = false;
    fireEvent.click(within(alert).getByRole("button", { name: "Retry" }));
    await settle();
    expect(screen.queryByText("listen refused")).toBeNull();
    expect(shell.listenerCount("dashboard-changed")).toBe(1);
    shell.emit("dashboard-changed", makeSnapshot({ todaySnackCount: 3 }));
    await settle();
    expect(todayCount()).toBe("3 squat snacks today");
  });

  it.each([
    ["a command error", { code: "storage", message: "failed to read dashboard state: disk" }, "failed to read dashboard state: disk"],
    ["a shell refusal", "Command get_dashboard_snapshot not allowed by ACL", "Command get_dashboard_snapshot not allowed by ACL"],
    ["an unreadable reason", 42, "An unknown dashboard error occurred"],
  ])("opens the failure state on %s, and Try Again loads", async (_, reason, text) => {
    const shell = fakeShell();
    shell.pending("get_dashboard_snapshot").reject(reason);
    shell.pending("get_dashboard_snapshot").resolve(makeSnapshot());
    render(<MainWindow />);
    await settle();
    expect(screen.getByRole("heading", { name: "Tovarindle could not open" })).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe(text);
    fireEvent.click(screen.getByRole("button", { name: "Try Again" }));
    await settle();
    expect(todayCount()).toBe("0 squat snacks today");
  });

  it("reads Dashboard unavailable when the fetch gives nothing", async () => {
    const shell = fakeShell();
    shell.handle("get_dashboard_snapshot", () => null);
    render(<MainWindow />);
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Dashboard unavailable");
  });

  it("keeps the shown snapshot when a later fetch fails, with the error and Retry", async () => {
    const shell = fakeShell();
    let failListen = true;
    shell.handle("plugin:event|listen", (args, fallback) =>
      failListen && args.event === "dashboard-changed" ? Promise.reject("listen refused") : fallback(),
    );
    shell.pending("get_dashboard_snapshot").resolve(makeSnapshot({ todaySnackCount: 4 }));
    shell.pending("get_dashboard_snapshot").reject({ code: "storage", message: "disk gone" });
    render(<MainWindow />);
    await settle();
    failListen = false;
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await settle();
    expect(todayCount()).toBe("4 squat snacks today");
    const alert = screen.getByText("disk gone").closest(".shell-warning") as HTMLElement;
    expect(within(alert).getByRole("button", { name: "Retry" })).toBeTruthy();
    expect(screen.queryByText("listen refused")).toBeNull();
  });
});

describe("command guard", () => {
  async function openShell() {
    const shell = fakeShell();
    shell.handle("get_dashboard_snapshot", () => makeSnapshot({ todaySnackCount: 1 }));
    render(<MainWindow />);
    await settle();
    return shell;
  }
  const logButton = () => screen.getByRole("button", { name: "Log 10 Squats" });
  const tuesday = () => screen.getByRole("checkbox", { name: "Tuesday", hidden: true });

  it.each(["in order", "reversed"] as const)(
    "shows two results in token order (%s): an older token that finishes last is ignored",
    async (order) => {
      const shell = await openShell();
      const log = shell.pending("log_manual_squats");
      const save = shell.pending("save_settings");
      fireEvent.click(logButton()); // token 1
      fireEvent.click(tuesday()); // token 2, from the hidden Settings route
      await settle();
      const logResult = makeSnapshot({ todaySnackCount: 2 });
      const saveResult = makeSnapshot({ todaySnackCount: 5, settings: { activeDays: [1, 3, 4, 5] } });
      if (order === "in order") {
        log.resolve(logResult);
        await settle();
        expect(todayCount()).toBe("2 squat snacks today");
        save.resolve(saveResult);
        await settle();
        expect(todayCount()).toBe("5 squat snacks today");
      } else {
        save.resolve(saveResult);
        await settle();
        log.resolve(logResult);
        await settle();
        expect(todayCount()).toBe("5 squat snacks today");
      }
      expect(shell.listenerCount("dashboard-changed")).toBe(1);
    },
  );

  it("never shows a result that arrives after a newer dashboard-changed event", async () => {
    const shell = await openShell();
    const log = shell.pending("log_manual_squats");
    fireEvent.click(logButton());
    await settle();
    shell.emit("dashboard-changed", makeSnapshot({ todaySnackCount: 3 }));
    await settle();
    log.resolve(makeSnapshot({ todaySnackCount: 2 }));
    await settle();
    expect(todayCount()).toBe("3 squat snacks today");
  });

  it("drops a shown result as soon as the next dashboard snapshot arrives", async () => {
    const shell = await openShell();
    shell.pending("log_manual_squats").resolve(makeSnapshot({ todaySnackCount: 9 }));
    fireEvent.click(logButton());
    await settle();
    expect(todayCount()).toBe("9 squat snacks today");
    shell.emit("dashboard-changed", makeSnapshot({ todaySnackCount: 2 }));
    await settle();
    expect(todayCount()).toBe("2 squat snacks today");
  });

  it("ignores a view's result offered after a newer event even when the view forwards everything", async () => {
    const shell = fakeShell();
    shell.handle("get_dashboard_snapshot", () => makeSnapshot({ settings: { onboardingCompleted: false } }));
    const save = shell.pending("save_settings");
    render(<MainWindow />);
    await settle();
    for (let step = 1; step < 4; step++) fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    fireEvent.click(screen.getByRole("button", { name: "Finish" }));
    await settle();
    shell.emit("dashboard-changed", makeSnapshot({ settings: { onboardingCompleted: false } }));
    await settle();
    save.resolve(makeSnapshot());
    await settle();
    expect(screen.getByRole("button", { name: "Finishing…" })).toBeTruthy();
    shell.emit("dashboard-changed", makeSnapshot({ todaySnackCount: 1 }));
    await settle();
    expect(todayCount()).toBe("1 squat snack today");
  });
});

describe("shell", () => {
  it("switches routes with every panel kept mounted, so a cooldown and an error survive", async () => {
    const shell = fakeShell();
    shell.handle("get_dashboard_snapshot", () => makeSnapshot());
    shell.pending("log_manual_squats").resolve(makeSnapshot({ todaySnackCount: 1 }));
    shell.pending("pause_until_tomorrow").reject({ code: "storage", message: "failed to pause reminders: disk" });
    render(<MainWindow />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Log 10 Squats" }));
    fireEvent.click(screen.getByRole("button", { name: "Pause Until Tomorrow" }));
    await settle();

    const toolbar = screen.getByRole("toolbar", { name: "Main navigation" });
    fireEvent.click(within(toolbar).getByRole("button", { name: "History" }));
    const panel = (route: string) => document.querySelector(`[data-route-panel="${route}"]`) as HTMLElement;
    expect(panel("today").hidden).toBe(true);
    expect(panel("today").hasAttribute("inert")).toBe(true);
    expect(panel("history").hidden).toBe(false);
    expect(within(toolbar).getByRole("button", { name: "History" }).getAttribute("aria-pressed")).toBe("true");
    expect(window.scrollTo).toHaveBeenLastCalledWith({ top: 0 });

    fireEvent.click(within(toolbar).getByRole("button", { name: "Open Settings" }));
    fireEvent.click(within(toolbar).getByRole("button", { name: "Open Settings" }));
    expect(panel("settings").hidden).toBe(false);
    fireEvent.click(within(toolbar).getByRole("button", { name: "Today" }));
    expect(screen.getByRole("alert").textContent).toBe("failed to pause reminders: disk");
    expect(screen.getByRole("button", { name: "Log 10 Squats" }).hasAttribute("disabled")).toBe(true);
    expect(screen.queryByRole("button", { name: "Character", description: /Action required/ })).toBeNull();
    expect(document.getElementById("character-action-badge")).toBeNull();
  });

  it.each([
    ["nothing for an empty snapshot warning", "", [], []],
    ["the snapshot warning", "reminder panel setup failed: x", [], ["reminder panel setup failed: x"]],
    ["the latest application warning over the update note", null, ["first", "second"], ["second"]],
  ])("shows %s", async (_, warning, events, expected) => {
    const shell = fakeShell();
    shell.handle("get_dashboard_snapshot", () => makeSnapshot({ warning }));
    shell.handle("get_available_update", () => Promise.reject("unreadable"));
    render(<MainWindow />);
    await settle();
    for (const text of events) shell.emit("application-warning", text);
    await settle();
    const alerts = screen.queryAllByRole("alert").map((alert) => alert.textContent);
    const note = events.length === 0 ? ["Update status unavailable. Retrying…"] : [];
    expect(alerts).toEqual([...expected, ...note]);
  });

  it("leaves onboarding for Today once the Finish result says onboarding is completed", async () => {
    const shell = fakeShell();
    const first = makeSnapshot({ settings: { onboardingCompleted: false } });
    shell.handle("get_dashboard_snapshot", () => first);
    shell.handle("save_settings", (args) =>
      makeSnapshot({ settings: args.settings as never, todaySnackCount: 0 }),
    );
    render(<MainWindow />);
    await settle();
    expect(screen.getByRole("heading", { name: "Meet your movement reminder" })).toBeTruthy();
    for (let step = 1; step < 4; step++) fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    fireEvent.click(screen.getByRole("button", { name: "Finish" }));
    await settle();
    expect(todayCount()).toBe("0 squat snacks today");
    expect(shell.callsOf("save_settings")).toHaveLength(1);
  });
});


describe("Character route", () => {
  it("badges the Character button while a draft waits for the user, until the choice is made", async () => {
    const shell = fakeShell();
    shell.handle("get_dashboard_snapshot", () => makeSnapshot());
    const pending = [makeDraft(1, "awaitingSelection")];
    shell.handle("get_character_snapshot", () => makeCharacterSnapshot({ pending }));
    const waiting = makeStatus(1, "awaitingSelection", { candidates: [makeCandidate("A"), makeCandidate("B")] });
    const chosen = { ...waiting, selectedCandidateId: "candidate-A" };
    let answer = waiting;
    shell.handle("refresh_character_status", () => answer);
    shell.handle("select_character_candidate", () => {
      answer = chosen;
      return chosen;
    });
    render(<MainWindow />);
    await settle();
    const toolbar = screen.getByRole("toolbar", { name: "Main navigation" });
    const button = within(toolbar).getByRole("button", { name: "Character" });
    expect(button.getAttribute("aria-describedby")).toBe("character-action-badge");
    const badge = document.getElementById("character-action-badge")!;
    expect([badge.className, badge.title, badge.textContent]).toEqual(["nav-action-badge", "Action required", "1Action required"]);

    fireEvent.click(button);
    expect(button.getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByRole("heading", { level: 1, name: "Your character" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Choose Original" }));
    fireEvent.click(screen.getByRole("button", { name: "Confirm Original" }));
    await settle();
    expect(document.getElementById("character-action-badge")).toBeNull();
    expect(button.hasAttribute("aria-describedby")).toBe(false);
    expect(screen.getByRole("progressbar").getAttribute("aria-valuetext")).toBe("Step 3 of 5: Creating animations");
  });

  it("leaves the characters alone until onboarding is completed", async () => {
    const shell = fakeShell();
    shell.handle("get_dashboard_snapshot", () => makeSnapshot({ settings: { onboardingCompleted: false } }));
    shell.handle("save_settings", (args) => makeSnapshot({ settings: args.settings as never }));
    shell.handle("get_character_snapshot", () => makeCharacterSnapshot());
    render(<MainWindow />);
    await settle(60_000);
    expect(shell.callsOf("get_character_snapshot")).toHaveLength(0);
    expect(shell.listenerCount("character-state-changed")).toBe(0);
    // A finish shown through the command guard is not the dashboard's own snapshot yet.
    for (let step = 1; step < 4; step++) fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    fireEvent.click(screen.getByRole("button", { name: "Finish" }));
    await settle();
    expect(shell.callsOf("get_character_snapshot")).toHaveLength(0);
    shell.emit("dashboard-changed", makeSnapshot());
    await settle();
    expect(shell.callsOf("get_character_snapshot")).toHaveLength(1);
  });
});
