/** Some engines put a narrow no-break space before AM/PM; the page always shows a plain space. */
function plainSpaces(text: string): string {
  return text.replace(/[\u202f\u00a0]/g, " ");
}

function sameLocalDay(a: Date, b: Date): boolean {
  return (
    a.getFullYear() === b.getFullYear() &&
    a.getMonth() === b.getMonth() &&
    a.getDate() === b.getDate()
  );
}

export function nextReminderText(nextReminderMs: number | null, now: Date): string {
  if (nextReminderMs === null || !Number.isFinite(nextReminderMs)) return "No reminders scheduled";
  const reminder = new Date(nextReminderMs);
  if (Number.isNaN(reminder.getTime())) return "No reminders scheduled";
  const time = plainSpaces(
    reminder.toLocaleTimeString("en-US", { hour: "numeric", minute: "2-digit" }),
  );
  if (sameLocalDay(reminder, now)) return `Next reminder at ${time}`;
  const tomorrow = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
  if (sameLocalDay(reminder, tomorrow)) return `Next reminder tomorrow at ${time}`;
  return `Next reminder ${reminder.toLocaleDateString("en-US", { weekday: "long" })} at ${time}`;
}

export function todayCountText(count: number): string {
  return `${count} ${count === 1 ? "squat snack" : "squat snacks"} today`;
}

/** Milliseconds from `now` to 100 ms past the next local midnight. */
export function msUntilAfterMidnight(now: Date): number {
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 24, 0, 0, 0);
  return midnight.getTime() - now.getTime() + 100;
}
