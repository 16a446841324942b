// The main window's native side for the headless-browser tests: the dashboard and what the
// views around it ask for, with a small state of settings, log and pause.

export interface FakeOptions {
  onboardingCompleted: boolean;
  withUpdate: boolean;
  /** How the dashboard fetch answers; "pending" never does. */
  dashboard?: "ok" | "pending" | "fail";
  /** The snapshot's accumulated warning text. */
  warning?: string;
}

/**
 * The native side of the main window, reduced to its state: settings, log and pause. Injected
 * into the page by its source text, so it uses nothing from module scope.
 */
export function installMainNative(target: Window, options: FakeOptions) {
  const shell = target.__fakeShell!;
  const now = Date.now();
  const dayText = (ms: number) => {
    const d = new Date(ms);
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
  };
  const logs = [3, 3, 2, 1, 1, 1, 0].flatMap((n, i) =>
    Array.from({ length: n }, (_, k) => ({
      id: `log-${i}-${k}`,
      timestampMs: now - i * 86_400_000,
      localDate: dayText(now - i * 86_400_000),
      quantity: 10,
      source: "manual",
    })),
  );
  const state = {
    settings: {
      schemaVersion: 1,
      activeDays: [1, 2, 3, 4, 5],
      startMinutes: 540,
      endMinutes: 1020,
      intervalMinutes: 45,
      characterSize: "small",
      launchAtLogin: false,
      onboardingCompleted: options.onboardingCompleted,
    },
    logs: options.onboardingCompleted ? logs : [],
    pausedUntilMs: null as number | null,
  };
  const snapshot = () => ({
    appVersion: "0.1.5",
    settings: state.settings,
    logs: state.logs,
    todaySnackCount: state.logs.filter((log) => log.localDate === dayText(Date.now())).length,
    lifetimeSquatTotal: state.logs.length * 10,
    nextReminderMs: state.settings.onboardingCompleted ? Date.now() + 45 * 60_000 : null,
    pausedUntilMs: state.pausedUntilMs,
    reminderVisible: false,
    warning: options.warning ?? null,
  });
  // A command named by `__hold` waits for `__release` before it answers, so a test can look at the
  // page while it runs.
  const held = new Map<string, Array<() => void>>();
  Object.assign(target, {
    __hold: (name: string) => held.set(name, []),
    __release: (name: string) => {
      const waiting = held.get(name) ?? [];
      held.delete(name);
      for (const answer of waiting) answer();
    },
  });
  const gate = (name: string, answer: () => unknown) =>
    held.has(name) ? new Promise((resolve) => held.get(name)!.push(() => resolve(answer()))) : answer();
  const publish = () => {
    const current = snapshot();
    setTimeout(() => shell.emit("dashboard-changed", current), 0);
    return current;
  };
  shell.handle("get_dashboard_snapshot", () => {
    if (options.dashboard === "pending") return new Promise(() => undefined);
    if (options.dashboard === "fail") {
      return Promise.reject({ code: "storage", message: "failed to read dashboard state: settings.json is unreadable" });
    }
    return snapshot();
  });
  shell.handle("save_settings", (args) => {
    state.settings = { ...(args.settings as typeof state.settings), launchAtLogin: state.settings.launchAtLogin };
    return publish();
  });
  shell.handle("set_launch_at_login", (args) => {
    state.settings = { ...state.settings, launchAtLogin: Boolean(args.enabled) };
    return publish();
  });
  shell.handle("log_manual_squats", () => gate("log_manual_squats", () => {
    state.logs = [
      ...state.logs,
      { id: `log-${state.logs.length}`, timestampMs: Date.now(), localDate: dayText(Date.now()), quantity: 10, source: "manual" },
    ];
    return publish();
  }));
  shell.handle("pause_until_tomorrow", () => gate("pause_until_tomorrow", () => {
    const midnight = new Date();
    midnight.setHours(24, 0, 0, 0);
    state.pausedUntilMs = midnight.getTime();
    return publish();
  }));
  shell.handle("resume_reminders", () => gate("resume_reminders", () => {
    state.pausedUntilMs = null;
    return publish();
  }));
  shell.handle("play_reminder_preview", () => null);
  shell.handle("check_for_updates", () => null);
  shell.handle("plugin:opener|open_url", () => null);
  shell.handle("get_character_snapshot", () => ({
    selectedCharacterId: "tovarindle-athlete-one",
    installed: [],
    pending: [],
    vaultAvailable: true,
    warning: null,
  }));
  shell.handle("get_available_update", () =>
    options.withUpdate
      ? {
          update: {
            version: "0.2.0",
            body: "Smoother walk cycle.\nA quieter menu when reminders are paused.",
            date: "2026-05-01T08:00:00Z",
          },
          installStatus: "available",
          error: null,
          revision: 1,
        }
      : null,
  );
}
