// Day arithmetic works on local dates at 12:00, so a daylight-saving change never moves a date
// to the neighbouring day.

const localDatePattern = /^(\d{4})-(\d{2})-(\d{2})$/;

export function parseLocalDate(text: string): Date {
  const match = localDatePattern.exec(text);
  if (match) {
    const year = Number(match[1]);
    const month = Number(match[2]);
    const day = Number(match[3]);
    const date = new Date(year, month - 1, day, 12, 0, 0, 0);
    // new Date(y, m, d) maps years 0 … 99 to 1900 …; set the full year explicitly.
    date.setFullYear(year, month - 1, day);
    if (date.getFullYear() === year && date.getMonth() === month - 1 && date.getDate() === day) {
      return date;
    }
  }
  throw new RangeError(`Invalid local date: ${text}`);
}

export function formatLocalDate(date: Date): string {
  const year = String(date.getFullYear()).padStart(4, "0");
  const month = String(date.getMonth() + 1).padStart(2, "0");
  const day = String(date.getDate()).padStart(2, "0");
  return `${year}-${month}-${day}`;
}

function atNoon(date: Date): Date {
  const copy = new Date(date.getTime());
  copy.setHours(12, 0, 0, 0);
  return copy;
}

/** The Monday of the week that holds `date`, at 12:00 local time. */
export function weekStart(date: Date): Date {
  const copy = atNoon(date);
  copy.setDate(copy.getDate() - ((copy.getDay() + 6) % 7));
  return copy;
}

export function addDays(date: Date, days: number): Date {
  const copy = atNoon(date);
  copy.setDate(copy.getDate() + days);
  return copy;
}
