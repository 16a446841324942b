import { useState } from "react";
import type { CSSProperties } from "react";
import type { DashboardSnapshot } from "../ipc";
import { focusFallback, unavailable } from "./focus";
import { addDays, formatLocalDate, parseLocalDate, weekStart } from "./localDates";

export interface HistoryViewProps {
  snapshot: DashboardSnapshot;
  today?: Date;
}

export interface HistoryBar {
  localDate: string;
  snackCount: number;
}

export function weekBars(logs: DashboardSnapshot["logs"], monday: string): HistoryBar[] {
  const start = parseLocalDate(monday);
  return Array.from({ length: 7 }, (_, i) => {
    const localDate = formatLocalDate(addDays(start, i));
    return { localDate, snackCount: logs.filter((log) => log.localDate === localDate).length };
  });
}

/** 0 for an empty day; otherwise 8 % for the smallest possible bar up to 100 % for the busiest day. */
export function barHeight(count: number, scale: number): string {
  if (count === 0) return "0%";
  return `${Math.round(8 + (count / scale) * 92)}%`;
}

const snacks = (n: number) => (n === 1 ? "squat snack" : "squat snacks");

export function HistoryView({ snapshot, today }: HistoryViewProps) {
  const now = today ?? new Date();
  const currentWeek = formatLocalDate(weekStart(now));
  const [shownWeek, setShownWeek] = useState(currentWeek);

  const bars = weekBars(snapshot.logs, shownWeek);
  const total = bars.reduce((sum, bar) => sum + bar.snackCount, 0);
  const scale = Math.max(1, ...bars.map((bar) => bar.snackCount));
  const isCurrentWeek = shownWeek === currentWeek;
  const weekPhrase = isCurrentWeek ? "this week" : "in the selected week";
  const lifetime = snapshot.lifetimeSquatTotal;
  const lifetimeWord = lifetime === 1 ? "squat" : "squats";

  const move = (days: number) => {
    const next = formatLocalDate(addDays(parseLocalDate(shownWeek), days));
    if (next <= currentWeek) setShownWeek(next);
  };

  const title = parseLocalDate(shownWeek).toLocaleDateString("en-US", {
    month: "long",
    day: "numeric",
    year: "numeric",
  });

  return (
    <section className="history-view" aria-labelledby="history-title">
      <div className="view-heading history-heading">
        <div>
          <p className="eyebrow">History</p>
          <h1 id="history-title" {...focusFallback}>
            Week of {title}
          </h1>
        </div>
        <div className="history-navigation" role="group" aria-label="Week navigation">
          <button type="button" aria-label="Previous Week" onClick={() => move(-7)}>
            {"\u2039"}
          </button>
          <button
            type="button"
            aria-label="Current Week"
            {...unavailable(isCurrentWeek)}
            onClick={() => setShownWeek(currentWeek)}
          >
            Current
          </button>
          <button type="button" aria-label="Next Week" {...unavailable(isCurrentWeek)} onClick={() => move(7)}>
            {"\u203a"}
          </button>
        </div>
      </div>
      <div className="history-summary">
        <div role="group" aria-label={`${total} ${snacks(total)} ${weekPhrase}`}>
          <strong>{total}</strong>
          <span>
            {snacks(total)} {weekPhrase}
          </span>
        </div>
        <div role="group" aria-label={`${lifetime} lifetime ${lifetimeWord}`}>
          <strong>{lifetime}</strong>
          <span>lifetime {lifetimeWord}</span>
        </div>
      </div>
      <div className="history-chart">
        <div className="history-bars">
          {bars.map((bar) => {
            const date = parseLocalDate(bar.localDate);
            const label = `${date.toLocaleDateString("en-US", {
              weekday: "long",
              month: "long",
              day: "numeric",
              year: "numeric",
            })}: ${bar.snackCount} ${snacks(bar.snackCount)}`;
            const style = { "--bar-height": barHeight(bar.snackCount, scale) } as CSSProperties;
            return (
              <div className="history-bar-column" role="img" aria-label={label} key={bar.localDate}>
                <span className="history-bar-count">{bar.snackCount}</span>
                <span className="history-bar-track" style={style} aria-hidden="true">
                  <span className="history-bar-fill" />
                </span>
                <span className="history-bar-weekday">
                  {date.toLocaleDateString("en-US", { weekday: "short" })}
                </span>
                <span className="history-bar-date">
                  {date.toLocaleDateString("en-US", { month: "short", day: "numeric" })}
                </span>
              </div>
            );
          })}
        </div>
        {total === 0 ? (
          <p className="history-empty">
            {isCurrentWeek
              ? "No squat snacks logged this week yet."
              : "No squat snacks logged in the selected week."}
          </p>
        ) : null}
      </div>
    </section>
  );
}
