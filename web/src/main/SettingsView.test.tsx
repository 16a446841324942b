import { Suspense, startTransition, use } from "react";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { DashboardSnapshot } from "../ipc";
import { SettingsView } from "./SettingsView";
import { privacyPageUrl, supportPageUrl } from "./links";
import { fakeShell, makeSnapshot, refuses, settle } from "./fixtures";

const day = (name: string) => screen.getByRole("checkbox", { name }) as HTMLInputElement;
const status = () => document.querySelector(".save-status")?.textContent;
/** Types a time as the engine reports it, then leaves the field. */
const typeTime = (field: HTMLElement, ...values: string[]) => {
  for (const value of values) fireEvent.change(field, { target: { value } });
  fireEvent.blur(field);
};
const savedDays = (shell: ReturnType<typeof fakeShell>) =>
  shell.callsOf("save_settings").map((call) => (call.args.settings as { activeDays: number[] }).activeDays);

function open(snapshot = makeSnapshot({ settings: { activeDays: [1, 3, 5] } })) {
  const shell = fakeShell();
  const onSnapshot = vi.fn();
  let token = 0;
  const props = { beginSnapshotCommand: () => ++token, onSnapshot };
  const view = render(<SettingsView snapshot={snapshot} dashboardRevision={1} {...props} />);
  const show = (next: DashboardSnapshot, revision: number) =>
    view.rerender(<SettingsView snapshot={next} dashboardRevision={revision} {...props} />);
  return { shell, onSnapshot, show };
}

describe("saving controls", () => {
  it.each(["failure first", "success first"] as const)(
    "rolls back only the failed one of two overlapping saves, then re-saves the batch once (%s)",
    async (order) => {
      const { shell, onSnapshot } = open();
      const tuesday = shell.pending("save_settings");
      const thursday = shell.pending("save_settings");
      const resave = shell.pending("save_settings");
      fireEvent.click(day("Tuesday"));
      fireEvent.click(day("Thursday"));
      expect([day("Tuesday").checked, refuses(day("Tuesday")), refuses(day("Thursday"))]).toEqual([true, true, true]);
      expect(status()).toBe("Saving…");

      const thursdayResult = makeSnapshot({ settings: { activeDays: [1, 2, 3, 4, 5] } });
      const fail = () => tuesday.reject({ code: "storage", message: "failed to save settings: disk full" });
      if (order === "failure first") {
        fail();
        await settle();
        expect([day("Tuesday").checked, refuses(day("Tuesday")), day("Thursday").checked]).toEqual([false, true, true]);
        thursday.resolve(thursdayResult);
      } else {
        thursday.resolve(thursdayResult);
        await settle();
        fail();
      }
      await settle();
      // Thursday's save carried Tuesday along; the re-save puts Tuesday back.
      expect(savedDays(shell)).toEqual([[1, 2, 3, 5], [1, 2, 3, 4, 5], [1, 3, 4, 5]]);
      expect([day("Tuesday").checked, refuses(day("Tuesday")), day("Thursday").checked, refuses(day("Thursday"))]).toEqual([false, true, true, false]);
      expect(status()).toBe("Saving…");
      expect(screen.getByRole("alert").textContent).toBe("failed to save settings: disk full");

      const resaveResult = makeSnapshot({ settings: { activeDays: [1, 3, 4, 5] } });
      resave.resolve(resaveResult);
      await settle();
      expect([day("Tuesday").checked, refuses(day("Tuesday"))]).toEqual([false, false]);
      expect(status()).toBe("Saved");
      expect(onSnapshot.mock.calls).toEqual([[thursdayResult, 2], [resaveResult, 3]]);
    },
  );

  it("does not re-save after a single failed save, and enables the control again", async () => {
    const { shell } = open();
    shell.pending("save_settings").reject("Command save_settings not allowed by ACL");
    fireEvent.click(day("Tuesday"));
    await settle();
    expect(shell.callsOf("save_settings")).toHaveLength(1);
    expect([day("Tuesday").checked, refuses(day("Tuesday"))]).toEqual([false, false]);
    expect(status()).toBe("Saved");
    expect(screen.getByRole("alert").textContent).toBe("Command save_settings not allowed by ACL");
  });

  it("ends with the confirmed settings when the re-save fails too, and does not retry it", async () => {
    const { shell } = open();
    shell.pending("save_settings").reject({ code: "storage", message: "first" });
    shell.pending("save_settings").resolve(makeSnapshot({ settings: { activeDays: [1, 2, 3, 4, 5] } }));
    shell.pending("save_settings").reject({ code: "storage", message: "again" });
    fireEvent.click(day("Tuesday"));
    fireEvent.click(day("Thursday"));
    await settle();
    expect(shell.callsOf("save_settings")).toHaveLength(3);
    expect(screen.getByRole("alert").textContent).toBe("again");
    // What the native side last confirmed: Thursday's result, which holds Tuesday too.
    expect([day("Tuesday").checked, refuses(day("Tuesday")), day("Thursday").checked]).toEqual([true, false, true]);
  });

  it("drops a result that arrives after a dashboard-changed snapshot and follows that snapshot", async () => {
    const { shell, onSnapshot, show } = open();
    const save = shell.pending("save_settings");
    fireEvent.click(day("Tuesday"));
    show(makeSnapshot({ settings: { activeDays: [1, 3, 5], intervalMinutes: 60 } }), 2);
    // The control that is saving keeps its shown value meanwhile.
    expect(day("Tuesday").checked).toBe(true);
    expect((screen.getByLabelText("Reminder interval") as HTMLSelectElement).value).toBe("60");
    save.resolve(makeSnapshot({ settings: { activeDays: [1, 2, 3, 5] } }));
    await settle();
    expect(onSnapshot).not.toHaveBeenCalled();
    expect([day("Tuesday").checked, refuses(day("Tuesday"))]).toEqual([false, false]);
  });

  it("rolls a failure back to what the native side published meanwhile", async () => {
    const { shell, show } = open();
    const save = shell.pending("save_settings");
    fireEvent.click(day("Tuesday"));
    // Another change elsewhere ticked Tuesday and moved the start time.
    show(makeSnapshot({ settings: { activeDays: [1, 2, 3, 5], startMinutes: 8 * 60 } }), 2);
    save.reject({ code: "storage", message: "failed" });
    await settle();
    expect(day("Tuesday").checked).toBe(false);
    expect((screen.getByLabelText("Start time") as HTMLInputElement).value).toBe("08:00");
  });

  it("re-bases the saves in flight only on a snapshot that is committed, not on a render that never is", async () => {
    const shell = fakeShell();
    const save = shell.pending("save_settings");
    const never = new Promise<never>(() => undefined);
    const Waits = () => use(never);
    const Page = ({ snapshot, wait }: { snapshot: DashboardSnapshot; wait: boolean }) => (
      <Suspense fallback={null}>
        <SettingsView snapshot={snapshot} dashboardRevision={1} />
        {wait ? <Waits /> : null}
      </Suspense>
    );
    const view = render(<Page snapshot={makeSnapshot()} wait={false} />);
    const start = screen.getByLabelText("Start time") as HTMLInputElement;
    typeTime(start, "07:30");
    // A transition to a new snapshot that waits for ever: the page keeps showing the first one.
    await act(async () => startTransition(() => view.rerender(<Page snapshot={makeSnapshot({ settings: { startMinutes: 8 * 60 } })} wait />)));
    save.reject({ code: "storage", message: "failed" });
    await settle();
    expect(start.value).toBe("09:00");
  });

  it.each([
    ["the character size", () => fireEvent.change(screen.getByLabelText("Reminder character size"), { target: { value: "big" } }), { characterSize: "big" }],
    ["the start time", () => typeTime(screen.getByLabelText("Start time"), "07:30"), { startMinutes: 450 }],
    ["the interval", () => fireEvent.change(screen.getByLabelText("Reminder interval"), { target: { value: "60" } }), { intervalMinutes: 60 }],
  ])("saves %s as the whole settings record", async (_, change, expected) => {
    const snapshot = makeSnapshot({ settings: { activeDays: [1, 3, 5] } });
    const { shell } = open(snapshot);
    shell.pending("save_settings").resolve(snapshot);
    change();
    await settle();
    expect(shell.callsOf("save_settings").map((call) => call.args)).toEqual([{ settings: { ...snapshot.settings, ...expected } }]);
  });

  it("ignores an incomplete time and an unknown size", () => {
    const { shell } = open();
    const start = screen.getByLabelText("Start time") as HTMLInputElement;
    typeTime(start, "");
    expect(start.value).toBe("09:00");
    expect(screen.getByRole("option", { name: "Small (128 × 128)" })).toBeTruthy();
    expect(screen.getByRole("option", { name: "Big (256 × 256)" })).toBeTruthy();
    expect(shell.callsOf("save_settings")).toHaveLength(0);
  });
});

describe("typed times", () => {
  const field = (name: string) => screen.getByLabelText(name) as HTMLInputElement;
  const sentTimes = (shell: ReturnType<typeof fakeShell>) =>
    shell.callsOf("save_settings").map((call) => {
      const { startMinutes, endMinutes } = call.args.settings as { startMinutes: number; endMinutes: number };
      return [startMinutes, endMinutes];
    });

  // What a time field reports while a person types into it: every keystroke gives a complete time.
  it.each([
    ["18, Right, 30 into 17:00, then Tab", "End time", ["01:00", "18:00", "18:03", "18:30"], "leave", [540, 1110]],
    ["0315 into 09:00, then Enter", "Start time", ["00:00", "03:00", "03:01", "03:15"], "enter", [195, 1020]],
    ["a cleared hour, then Tab", "Start time", ["", ""], "leave", null],
    ["a half-typed time, then Enter", "End time", ["01:00", ""], "enter", null],
    ["the time it already had", "Start time", ["01:00", "09:00"], "leave", null],
  ] as const)("takes %s once, as typed, keeping the focus", async (_, name, keystrokes, end, saved) => {
    const { shell } = open();
    const save = shell.pending("save_settings");
    const input = field(name);
    input.focus();
    for (const value of keystrokes) fireEvent.change(input, { target: { value } });
    expect(shell.callsOf("save_settings")).toHaveLength(0);
    if (end === "enter") fireEvent.keyDown(input, { key: "Enter" });
    else fireEvent.blur(input);
    expect(sentTimes(shell)).toEqual(saved === null ? [] : [saved]);
    if (saved === null) {
      // Nothing chosen: the field shows the accepted time again.
      expect(input.value).toBe(name === "Start time" ? "09:00" : "17:00");
      return;
    }
    expect(document.activeElement).toBe(input);
    expect(refuses(input)).toBe(true);
    // Keys while the save runs change nothing, and leaving after Enter saves nothing more.
    fireEvent.change(input, { target: { value: "11:11" } });
    fireEvent.blur(input);
    expect(sentTimes(shell)).toHaveLength(1);
    save.resolve(makeSnapshot({ settings: { activeDays: [1, 3, 5], startMinutes: saved[0], endMinutes: saved[1] } }));
    await settle();
    expect(refuses(input)).toBe(false);
    expect(input.value).toBe(name === "Start time" ? "03:15" : "18:30");
  });

  it("rolls a typed time back with its batch and re-saves the batch without it", async () => {
    const { shell } = open();
    const time = shell.pending("save_settings");
    const day = shell.pending("save_settings");
    shell.pending("save_settings").resolve(makeSnapshot({ settings: { activeDays: [1, 2, 3, 5] } }));
    typeTime(field("End time"), "18:00", "18:30");
    fireEvent.click(screen.getByRole("checkbox", { name: "Tuesday" }));
    time.reject({ code: "storage", message: "failed to save settings: disk full" });
    day.resolve(makeSnapshot({ settings: { activeDays: [1, 2, 3, 5], endMinutes: 1110 } }));
    await settle();
    // The day's save carried the new end time along; the re-save puts the old one back.
    expect(sentTimes(shell)).toEqual([[540, 1110], [540, 1110], [540, 1020]]);
    expect(field("End time").value).toBe("17:00");
    expect(screen.getByRole("alert").textContent).toBe("failed to save settings: disk full");
  });
});

describe("other actions", () => {
  it.each([
    ["succeeds", true, null],
    ["fails", false, "failed to update Launch at Login: denied"],
  ])("changes launch at login through its own command; when it %s the toggle follows", async (_, ok, error) => {
    const { shell, onSnapshot } = open();
    const change = shell.pending("set_launch_at_login");
    const toggle = screen.getByRole("checkbox", { name: "Launch Tovarindle at Login" }) as HTMLInputElement;
    fireEvent.click(toggle);
    expect([toggle.checked, refuses(toggle)]).toEqual([true, true]);
    const result = makeSnapshot({ settings: { activeDays: [1, 3, 5], launchAtLogin: true } });
    if (ok) change.resolve(result);
    else change.reject({ code: "launch_at_login", message: "failed to update Launch at Login: denied" });
    await settle();
    expect([toggle.checked, refuses(toggle)]).toEqual([ok, false]);
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(error);
    expect(onSnapshot.mock.calls).toEqual(ok ? [[result, 1]] : []);
    expect(shell.callsOf("save_settings")).toHaveLength(0);
  });

  it("opens Support and Privacy through the opener without navigating, and shows a refusal", async () => {
    const { shell } = open();
    shell.handle("plugin:opener|open_url", (args) =>
      args.url === privacyPageUrl ? Promise.reject("Not allowed to open url") : null,
    );
    const support = screen.getByRole("link", { name: "Support" });
    expect(support.getAttribute("href")).toBe(supportPageUrl);
    expect(fireEvent.click(support)).toBe(false);
    expect(fireEvent.click(screen.getByRole("link", { name: "Privacy" }))).toBe(false);
    await settle();
    expect(shell.callsOf("plugin:opener|open_url").map((call) => call.args)).toEqual([
      { url: supportPageUrl },
      { url: privacyPageUrl },
    ]);
    expect(screen.getByRole("alert").textContent).toBe("Not allowed to open url");
    expect(supportPageUrl).toMatch(/^https:\/\//);
  });

  it("checks for updates and plays the preview, once at a time, and shows the version", async () => {
    const { shell } = open();
    const check = shell.pending("check_for_updates");
    const preview = shell.pending("play_reminder_preview");
    fireEvent.click(screen.getByRole("button", { name: "Check for Updates" }));
    fireEvent.click(screen.getByRole("button", { name: "Checking…" }));
    fireEvent.click(screen.getByRole("button", { name: "Play Preview" }));
    fireEvent.click(screen.getByRole("button", { name: "Opening…" }));
    check.reject({ code: "update", message: "update operation is already in progress" });
    preview.resolve(null);
    await settle();
    expect(shell.callsOf("check_for_updates").map((call) => call.args)).toEqual([{ manual: true }]);
    expect(shell.callsOf("play_reminder_preview")).toHaveLength(1);
    expect(screen.getByRole("alert").textContent).toBe("update operation is already in progress");
    expect(screen.getByText("Tovarindle Version 0.1.5")).toBeTruthy();
  });
});
