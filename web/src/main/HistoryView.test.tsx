import { fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { SquatLog } from "../ipc";
import { HistoryView, barHeight, weekBars } from "./HistoryView";
import { formatLocalDate, parseLocalDate, weekStart } from "./localDates";
import { makeSnapshot, refuses } from "./fixtures";

// A zone with daylight saving: clocks go forward on March 29 and back on October 25, 2026.
process.env.TZ = "Europe/London";

const log = (localDate: string, quantity = 10): SquatLog => ({
  id: `${localDate}-${Math.random()}`,
  timestampMs: 0,
  localDate,
  quantity,
  source: "manual",
});

describe("local dates", () => {
  it.each([
    ["a Sunday", new Date(2026, 2, 8, 23, 30), "2026-03-02"],
    ["a Monday just after midnight", new Date(2026, 2, 2, 0, 5), "2026-03-02"],
    ["a Saturday", new Date(2026, 2, 7, 12), "2026-03-02"],
    ["the Sunday clocks go forward", new Date(2026, 2, 29, 3, 30), "2026-03-23"],
    ["a week over New Year", new Date(2027, 0, 2, 9), "2026-12-28"],
  ])("finds the Monday of %s", (_, day, monday) => {
    expect(formatLocalDate(weekStart(day))).toBe(monday);
  });

  it.each([
    ["the spring change", "2026-03-23", ["2026-03-23", "2026-03-24", "2026-03-25", "2026-03-26", "2026-03-27", "2026-03-28", "2026-03-29"]],
    ["the autumn change", "2026-10-19", ["2026-10-19", "2026-10-20", "2026-10-21", "2026-10-22", "2026-10-23", "2026-10-24", "2026-10-25"]],
  ])("makes seven consecutive dates across %s", (_, monday, dates) => {
    expect(weekBars([], monday).map((bar) => bar.localDate)).toEqual(dates);
  });

  it.each(["2025-02-30", "2026-13-01", "2026-3-1", " 2026-03-01", "yesterday"])("refuses %s", (text) => {
    expect(() => parseLocalDate(text)).toThrow(new RangeError(`Invalid local date: ${text}`));
  });
});

describe("bars", () => {
  it.each([
    [0, 4, "0%"],
    [1, 4, "31%"],
    [4, 4, "100%"],
    [1, 1, "100%"],
    [1, 184, "9%"], // 8 + 92 / 184 = 8.5, a half rounded up
  ])("gives %i of %i sets a height of %s", (count, scale, height) => {
    expect(barHeight(count, scale)).toBe(height);
  });
});

describe("HistoryView", () => {
  const today = new Date(2026, 2, 4, 10); // Wednesday, March 4, 2026
  const chart = () => screen.getAllByRole("img");

  it("shows the current week with one bar per day, counting entries and lifetime squats", () => {
    const logs = [log("2026-03-03"), log("2026-03-03"), log("2026-03-03"), log("2026-03-03"), log("2026-03-05"), log("2026-03-09"), log("bad")];
    render(<HistoryView snapshot={makeSnapshot({ logs, lifetimeSquatTotal: 70 })} today={today} />);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Week of March 2, 2026");
    expect(chart().map((bar) => bar.getAttribute("aria-label"))).toEqual([
      "Monday, March 2, 2026: 0 squat snacks",
      "Tuesday, March 3, 2026: 4 squat snacks",
      "Wednesday, March 4, 2026: 0 squat snacks",
      "Thursday, March 5, 2026: 1 squat snack",
      "Friday, March 6, 2026: 0 squat snacks",
      "Saturday, March 7, 2026: 0 squat snacks",
      "Sunday, March 8, 2026: 0 squat snacks",
    ]);
    const heights = chart().map((bar) =>
      bar.querySelector<HTMLElement>(".history-bar-track")?.style.getPropertyValue("--bar-height"),
    );
    expect(heights).toEqual(["0%", "100%", "0%", "31%", "0%", "0%", "0%"]);
    const first = chart()[0] as HTMLElement;
    expect(within(first).getByText("Mon")).toBeTruthy();
    expect(within(first).getByText("Mar 2")).toBeTruthy();
    expect(screen.getByRole("group", { name: "5 squat snacks this week" })).toBeTruthy();
    expect(screen.getByRole("group", { name: "70 lifetime squats" })).toBeTruthy();
    expect(screen.queryByText(/No squat snacks logged/)).toBeNull();
  });

  it("counts two ten-squat entries as 2 sets and 20 squats; one lifetime squat is singular", () => {
    const { unmount } = render(
      <HistoryView snapshot={makeSnapshot({ logs: [log("2026-03-02"), log("2026-03-02")], lifetimeSquatTotal: 20 })} today={today} />,
    );
    expect(screen.getByRole("group", { name: "2 squat snacks this week" })).toBeTruthy();
    expect(screen.getByRole("group", { name: "20 lifetime squats" })).toBeTruthy();
    unmount();
    render(<HistoryView snapshot={makeSnapshot({ lifetimeSquatTotal: 1 })} today={today} />);
    expect(screen.getByRole("group", { name: "1 lifetime squat" }).textContent).toBe("1lifetime squat");
    expect(screen.getByRole("group", { name: "0 squat snacks this week" })).toBeTruthy();
  });

  it("navigates back and forth but never past the current week", () => {
    render(<HistoryView snapshot={makeSnapshot({ logs: [log("2026-02-17")] })} today={today} />);
    const button = (name: string) => screen.getByRole("button", { name });
    expect(refuses(button("Current Week"))).toBe(true);
    expect(refuses(button("Next Week"))).toBe(true);
    expect(screen.getByText("No squat snacks logged this week yet.")).toBeTruthy();
    fireEvent.click(button("Next Week"));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Week of March 2, 2026");

    fireEvent.click(button("Previous Week"));
    fireEvent.click(button("Previous Week"));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Week of February 16, 2026");
    expect(screen.getByRole("group", { name: "1 squat snack in the selected week" })).toBeTruthy();
    fireEvent.click(button("Next Week"));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Week of February 23, 2026");
    expect(screen.getByText("No squat snacks logged in the selected week.")).toBeTruthy();
    fireEvent.click(button("Current Week"));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Week of March 2, 2026");
  });

  it("keeps the shown week when the page stays open into a new week", () => {
    const snapshot = makeSnapshot();
    const { rerender } = render(<HistoryView snapshot={snapshot} today={today} />);
    rerender(<HistoryView snapshot={snapshot} today={new Date(2026, 2, 9, 0, 1)} />);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Week of March 2, 2026");
    expect(refuses(screen.getByRole("button", { name: "Current Week" }))).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Next Week" }));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Week of March 9, 2026");
  });
});
