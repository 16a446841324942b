import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { OnboardingFlow } from "./OnboardingFlow";
import { formatMinutes, parseInterval, parseTime, toggleDay } from "./schedule";
import { fakeShell, makeSettings, makeSnapshot, settle, refuses } from "./fixtures";

describe("schedule helpers", () => {
  it.each([
    [0, "00:00"],
    [545, "09:05"],
    [1439, "23:59"],
    [1440, ""],
    [-1, ""],
    [9.5, ""],
  ])("formats %s minutes as %j", (minutes, text) => {
    expect(formatMinutes(minutes)).toBe(text);
  });

  it.each([
    ["00:00", 0],
    ["23:59", 1439],
    ["24:00", undefined],
    ["9:05", undefined],
    ["12:60", undefined],
    ["", undefined],
  ])("parses %j", (text, minutes) => {
    expect(parseTime(text)).toBe(minutes);
  });

  it("accepts only the two intervals and keeps day lists sorted and unique", () => {
    expect([parseInterval("45"), parseInterval("60"), parseInterval("30"), parseInterval("")]).toEqual([45, 60, undefined, undefined]);
    expect(toggleDay([5, 1, 1], 3, true)).toEqual([1, 3, 5]);
    expect(toggleDay([1, 3], 3, false)).toEqual([1]);
  });
});

const initial = makeSettings({ onboardingCompleted: false, activeDays: [1, 2, 3, 4, 5] });
const button = (name: string) => screen.getByRole("button", { name });
const title = () => screen.getByRole("heading", { level: 1 }).textContent;

function open(props: Partial<Parameters<typeof OnboardingFlow>[0]> = {}) {
  const shell = fakeShell();
  const onSnapshot = vi.fn();
  render(<OnboardingFlow initialSettings={initial} onSnapshot={onSnapshot} {...props} />);
  return { shell, onSnapshot };
}

describe("OnboardingFlow", () => {
  it("walks through the four steps with their texts and buttons", () => {
    open();
    const steps = [
      ["Meet your movement reminder", "Welcome to Tovarindle"],
      ["Choose your schedule", "Step 2"],
      ["Launch at Login", "Step 3"],
      ["Try the reminder", "Step 4"],
    ];
    steps.forEach(([heading, eyebrow], i) => {
      const step = i + 1;
      expect(title()).toBe(heading);
      expect(screen.getByText(eyebrow as string).className).toBe("eyebrow");
      const card = document.querySelector(".onboarding-card") as HTMLElement;
      expect(card.getAttribute("aria-labelledby")).toBe(`step-${step}-title`);
      expect(document.getElementById(`step-${step}-title`)?.textContent).toBe(heading);
      expect(screen.getByLabelText(`Step ${step} of 4`)).toBeTruthy();
      const active = [...document.querySelectorAll(".step-progress__dot")].map((dot) => dot.getAttribute("data-active"));
      expect(active).toEqual([1, 2, 3, 4].map((k) => String(k <= step)));
      expect(screen.queryByRole("button", { name: "Back" }) !== null).toBe(step > 1);
      expect(screen.queryByRole("button", { name: "Continue" }) !== null).toBe(step < 4);
      expect(screen.queryByRole("button", { name: "Finish" }) !== null).toBe(step === 4);
      if (step < 4) fireEvent.click(button("Continue"));
    });
    // The footer keeps Continue on the right on step 1.
    fireEvent.click(button("Back"));
    fireEvent.click(button("Back"));
    fireEvent.click(button("Back"));
    expect(document.querySelector(".onboarding-actions")?.firstElementChild?.tagName).toBe("SPAN");
  });

  it("keeps the draft across steps, ignores incomplete times and saves it once with onboarding completed", async () => {
    const { shell, onSnapshot } = open({ beginSnapshotCommand: () => 7 });
    const save = shell.pending("save_settings");
    fireEvent.click(button("Continue"));
    for (const day of ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday"]) {
      fireEvent.click(screen.getByRole("checkbox", { name: day }));
    }
    const start = screen.getByLabelText("Start time") as HTMLInputElement;
    fireEvent.change(start, { target: { value: "" } });
    expect(start.value).toBe("09:00");
    fireEvent.change(screen.getByLabelText("End time"), { target: { value: "23:59" } });
    fireEvent.change(screen.getByLabelText("Reminder interval"), { target: { value: "60" } });
    fireEvent.click(button("Continue"));
    fireEvent.click(button("Continue"));
    fireEvent.click(button("Back"));
    fireEvent.click(button("Back"));
    expect((screen.getByLabelText("End time") as HTMLInputElement).value).toBe("23:59");
    fireEvent.click(button("Continue"));
    fireEvent.click(button("Continue"));

    fireEvent.click(button("Finish"));
    fireEvent.click(button("Finishing…"));
    expect(refuses(button("Finishing…"))).toBe(true);
    expect(refuses(button("Back"))).toBe(true);
    const result = makeSnapshot();
    save.resolve(result);
    await settle();
    expect(shell.callsOf("save_settings").map((call) => call.args)).toEqual([
      { settings: { ...initial, activeDays: [], endMinutes: 1439, intervalMinutes: 60, onboardingCompleted: true } },
    ]);
    expect(onSnapshot).toHaveBeenCalledWith(result, 7);
    // Still finishing: the shell replaces the view.
    expect(refuses(button("Finishing…"))).toBe(true);
  });

  it("makes Finish usable again after a failure, with the message, and keeps the draft", async () => {
    const { shell } = open();
    shell.pending("save_settings").reject({ code: "validation", message: "intervalMinutes must be 45 or 60" });
    shell.pending("save_settings").resolve(makeSnapshot());
    for (let i = 0; i < 3; i++) fireEvent.click(button("Continue"));
    fireEvent.click(button("Finish"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("intervalMinutes must be 45 or 60");
    fireEvent.click(button("Back"));
    fireEvent.click(button("Back"));
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(button("Continue"));
    fireEvent.click(button("Continue"));
    fireEvent.click(button("Finish"));
    await settle();
    expect(shell.callsOf("save_settings")).toHaveLength(2);
  });

  it.each([
    ["succeeds", (shell: ReturnType<typeof fakeShell>) => shell.pending("set_launch_at_login").resolve(makeSnapshot({ settings: { launchAtLogin: true } })), true, null],
    ["is refused", (shell: ReturnType<typeof fakeShell>) => shell.pending("set_launch_at_login").reject({ code: "launch_at_login", message: "failed to update Launch at Login: denied" }), false, "failed to update Launch at Login: denied"],
  ])("applies launch at login at once; when it %s the toggle follows", async (_, answer, checked, error) => {
    const { shell, onSnapshot } = open();
    answer(shell);
    fireEvent.click(button("Continue"));
    fireEvent.click(button("Continue"));
    const toggle = screen.getByRole("checkbox", { name: "Launch Tovarindle at Login" }) as HTMLInputElement;
    fireEvent.click(toggle);
    expect(toggle.checked).toBe(true);
    expect(refuses(toggle)).toBe(true);
    expect(refuses(button("Continue"))).toBe(true);
    await settle();
    expect(toggle.checked).toBe(checked);
    expect(shell.callsOf("set_launch_at_login").map((call) => call.args)).toEqual([{ enabled: true }]);
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(error);
    expect(onSnapshot).toHaveBeenCalledTimes(checked ? 1 : 0);
  });

  it("plays the preview once at a time and shows its failure", async () => {
    const { shell } = open();
    const preview = shell.pending("play_reminder_preview");
    for (let i = 0; i < 3; i++) fireEvent.click(button("Continue"));
    fireEvent.click(button("Play Preview"));
    fireEvent.click(button("Opening Preview…"));
    preview.reject({ code: "window", message: "failed to create reminder preview: no panel" });
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("failed to create reminder preview: no panel");
    expect(shell.callsOf("play_reminder_preview")).toHaveLength(1);
  });
});
