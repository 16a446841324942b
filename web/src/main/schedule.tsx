import { useRef, useState } from "react";
import type { Settings } from "../ipc";
import { unavailable } from "./focus";

export const weekdayOptions = [
  { value: 1, shortLabel: "M", label: "Monday" },
  { value: 2, shortLabel: "T", label: "Tuesday" },
  { value: 3, shortLabel: "W", label: "Wednesday" },
  { value: 4, shortLabel: "T", label: "Thursday" },
  { value: 5, shortLabel: "F", label: "Friday" },
  { value: 6, shortLabel: "S", label: "Saturday" },
  { value: 7, shortLabel: "S", label: "Sunday" },
] as const;

/** Minutes after midnight (0 … 1439) as HH:MM; anything else as the empty text. */
export function formatMinutes(minutes: number): string {
  if (!Number.isInteger(minutes) || minutes < 0 || minutes >= 1440) return "";
  const hours = Math.floor(minutes / 60);
  return `${String(hours).padStart(2, "0")}:${String(minutes % 60).padStart(2, "0")}`;
}

const timePattern = /^(?:[01]\d|2[0-3]):[0-5]\d$/;

export function parseTime(text: string): number | undefined {
  if (!timePattern.test(text)) return undefined;
  return Number(text.slice(0, 2)) * 60 + Number(text.slice(3, 5));
}

export function parseInterval(value: string): 45 | 60 | undefined {
  const n = Number(value);
  return n === 45 || n === 60 ? n : undefined;
}

export function toggleDay(days: readonly number[], day: number, on: boolean): number[] {
  const set = new Set(days);
  if (on) set.add(day);
  else set.delete(day);
  return [...set].sort((a, b) => a - b);
}

export type ScheduleChange =
  | { kind: "day"; day: number; on: boolean }
  | { kind: "startMinutes"; minutes: number }
  | { kind: "endMinutes"; minutes: number }
  | { kind: "intervalMinutes"; minutes: 45 | 60 };

/** Applies one accepted change of the schedule controls to a settings record (a copy). */
export function applyScheduleChange(settings: Settings, change: ScheduleChange): Settings {
  const next: Settings = { ...settings, activeDays: [...settings.activeDays] };
  switch (change.kind) {
    case "day":
      next.activeDays = toggleDay(settings.activeDays, change.day, change.on);
      break;
    case "startMinutes":
      next.startMinutes = change.minutes;
      break;
    case "endMinutes":
      next.endMinutes = change.minutes;
      break;
    case "intervalMinutes":
      next.intervalMinutes = change.minutes;
      break;
  }
  return next;
}

export interface ScheduleControlsProps {
  settings: Settings;
  onChange: (change: ScheduleChange) => void;
  /** Busy state per control key ("day-1" … "day-7", "startMinutes", "endMinutes", "intervalMinutes"). */
  isBusy?: (key: string) => boolean;
  /**
   * Times are taken once, as typed, when the field is left or Enter is pressed: for controls that
   * save at once, since a time field reports every keystroke as a complete time.
   */
  timesOnLeave?: boolean;
}

export function ScheduleControls({ settings, onChange, isBusy, timesOnLeave = false }: ScheduleControlsProps) {
  const busy = (key: string) => (isBusy ? isBusy(key) : false);
  return (
    <>
      <fieldset className="settings-fieldset">
        <legend>Active days</legend>
        <div className="weekday-grid">
          {weekdayOptions.map((option) => (
            <label className="weekday-option" key={option.value}>
              <input
                type="checkbox"
                aria-label={option.label}
                checked={settings.activeDays.includes(option.value)}
                {...unavailable(busy(`day-${option.value}`))}
                onChange={(event) =>
                  onChange({ kind: "day", day: option.value, on: event.currentTarget.checked })
                }
              />
              <span aria-hidden="true">{option.shortLabel}</span>
            </label>
          ))}
        </div>
      </fieldset>
      <div className="settings-grid settings-grid--times">
        <label className="field-label">
          <span>Start time</span>
          <TimeInput
            label="Start time"
            minutes={settings.startMinutes}
            busy={busy("startMinutes")}
            onLeave={timesOnLeave}
            onAccept={(minutes) => onChange({ kind: "startMinutes", minutes })}
          />
        </label>
        <label className="field-label">
          <span>End time</span>
          <TimeInput
            label="End time"
            minutes={settings.endMinutes}
            busy={busy("endMinutes")}
            onLeave={timesOnLeave}
            onAccept={(minutes) => onChange({ kind: "endMinutes", minutes })}
          />
        </label>
      </div>
      <label className="field-label">
        <span>Reminder interval</span>
        <select
          aria-label="Reminder interval"
          value={String(settings.intervalMinutes)}
          {...unavailable(busy("intervalMinutes"))}
          onChange={(event) => {
            const minutes = parseInterval(event.currentTarget.value);
            if (minutes !== undefined) onChange({ kind: "intervalMinutes", minutes });
          }}
        >
          <option value="45">Every 45 minutes</option>
          <option value="60">Every 60 minutes</option>
        </select>
      </label>
    </>
  );
}

interface TimeInputProps {
  label: string;
  minutes: number;
  busy: boolean;
  onLeave: boolean;
  onAccept: (minutes: number) => void;
}

/** What the user has typed, against the accepted time it started from. */
interface Typing {
  text: string;
  from: string;
}

/**
 * A controlled time field that applies only a complete, valid time. By default every such value
 * the field reports is applied, and anything else (a cleared or half-typed field) is ignored while
 * React puts the last accepted time back. With `onLeave` the field keeps what is typed, and the
 * value is applied once when the field is left or Enter is pressed; a cleared or half-typed value
 * then gives the last accepted time back. While busy the field keeps the focus but takes no typing.
 */
function TimeInput({ label, minutes, busy, onLeave, onAccept }: TimeInputProps) {
  const accepted = formatMinutes(minutes);
  const [typing, setTyping] = useState<Typing | null>(null);
  const typingRef = useRef<Typing | null>(null);
  // A new accepted time (a save's own value, a rollback, another window's change) replaces what
  // was typed against the old one.
  const current = typing !== null && typing.from === accepted ? typing : null;
  const setTyped = (next: Typing | null) => {
    typingRef.current = next;
    setTyping(next);
  };

  const take = () => {
    const typed = typingRef.current;
    if (typed === null || typed.from !== accepted) return;
    setTyped(null);
    const parsed = parseTime(typed.text);
    if (parsed !== undefined && parsed !== minutes) onAccept(parsed);
  };

  if (!onLeave) {
    return (
      <input
        type="time"
        aria-label={label}
        value={accepted}
        {...unavailable(busy)}
        readOnly={busy}
        onChange={(event) => {
          const parsed = parseTime(event.currentTarget.value);
          if (parsed !== undefined) onAccept(parsed);
        }}
      />
    );
  }
  return (
    <input
      type="time"
      aria-label={label}
      value={current?.text ?? accepted}
      {...unavailable(busy)}
      readOnly={busy}
      onChange={(event) => {
        if (!busy) setTyped({ text: event.currentTarget.value, from: accepted });
      }}
      onBlur={take}
      onKeyDown={(event) => {
        if (event.key === "Enter") take();
      }}
    />
  );
}
