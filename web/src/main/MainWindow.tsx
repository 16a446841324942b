import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { ReactNode } from "react";
import type { AvailableUpdateSnapshot, DashboardSnapshot } from "../ipc";
import { CharacterView } from "./character/CharacterView";
import { useCharacters } from "./character/useCharacters";
import { HistoryView } from "./HistoryView";
import { OnboardingFlow } from "./OnboardingFlow";
import { SettingsView } from "./SettingsView";
import { focusFallback, useFirstFocus, useFocusKeeper } from "./focus";
import { ShellWarnings, WarningBox } from "./ShellWarnings";
import { TodayView } from "./TodayView";
import { Toolbar } from "./Toolbar";
import type { Route } from "./Toolbar";
import { UpdatePrompt } from "./UpdatePrompt";
import { useDashboard } from "./useDashboard";
import { useUpdateWatcher } from "./useUpdateWatcher";

interface CommandOverride {
  commandToken: number;
  dashboardRevision: number;
  snapshot: DashboardSnapshot;
}

const routeOrder: readonly Route[] = ["character", "today", "history", "settings"];

export function MainWindow() {
  const { snapshot, loading, error, refresh } = useDashboard();
  const [route, setRoute] = useState<Route>("today");
  const [updateSnapshot, setUpdateSnapshot] = useState<AvailableUpdateSnapshot | null>(null);
  const [updateNote, setUpdateNote] = useState<string | null>(null);
  const [latestWarning, setLatestWarning] = useState<string | null>(null);
  const [override, setOverride] = useState<CommandOverride | null>(null);
  const requery = useRef<(() => void) | null>(null);
  const later = useRef<(() => void) | null>(null);

  useFocusKeeper();
  const characters = useCharacters(route === "character", snapshot?.settings.onboardingCompleted === true);

  // The command guard. The revision counts dashboard snapshots (by identity, while rendering);
  // a command's result stands in for the dashboard only within the revision it was offered in.
  // A new snapshot updates the count during the render itself, as React allows for state derived
  // from props, so no render ever pairs a snapshot with an older revision.
  const [seen, setSeen] = useState({ snapshot, revision: 0 });
  let dashboardRevision = seen.revision;
  if (snapshot !== seen.snapshot) {
    dashboardRevision = seen.revision + 1;
    setSeen({ snapshot, revision: dashboardRevision });
  }
  // For command results that arrive later: the revision of the last committed render.
  const dashboardRevisionRef = useRef(dashboardRevision);
  useLayoutEffect(() => {
    dashboardRevisionRef.current = dashboardRevision;
  }, [dashboardRevision]);
  const tokenCounter = useRef(0);
  const lastAppliedToken = useRef(0);

  const beginSnapshotCommand = useCallback(() => ++tokenCounter.current, []);
  const onSnapshot = (result: DashboardSnapshot, token: number) => {
    if (dashboardRevisionRef.current !== dashboardRevision || token < lastAppliedToken.current) return;
    lastAppliedToken.current = token;
    setOverride({ commandToken: token, dashboardRevision, snapshot: result });
  };

  useEffect(() => {
    setOverride((current) =>
      current && current.dashboardRevision !== dashboardRevision ? null : current,
    );
  }, [dashboardRevision]);

  const shown =
    override && override.dashboardRevision === dashboardRevision ? override.snapshot : snapshot;

  useUpdateWatcher({ setUpdateSnapshot, setUpdateNote, setLatestWarning, requery, later });
  useFirstFocus(!(loading && !shown));

  const refreshQuietly = () => void refresh();
  const warnings = (
    <>
      <ShellWarnings error={error} warning={shown?.warning ?? null} onRetry={refreshQuietly} retrying={loading} />
      <WarningBox warning={latestWarning} note={updateNote} shownWarning={shown?.warning ?? null} />
    </>
  );
  const updatePrompt = updateSnapshot ? (
    <UpdatePrompt
      snapshot={updateSnapshot}
      onLater={() => later.current?.()}
      onInstallSettled={() => requery.current?.()}
    />
  ) : null;

  if (loading && !shown) {
    return (
      <main className="app-state" role="status" {...focusFallback}>
        <span className="loading-indicator" aria-hidden="true" />
        <p>Loading Tovarindle…</p>
      </main>
    );
  }

  if (!shown) {
    return (
      <main className="app-state">
        <div className="state-mark" aria-hidden="true">
          !
        </div>
        <h1>Tovarindle could not open</h1>
        <p role="alert">{error ? error.message : "Dashboard unavailable"}</p>
        <button type="button" data-variant="primary" data-focus-fallback="" onClick={refreshQuietly}>
          Try Again
        </button>
      </main>
    );
  }

  if (!shown.settings.onboardingCompleted) {
    return (
      <div className="main-window onboarding-window">
        <div className="window-notices">
          {updatePrompt}
          {warnings}
        </div>
        <OnboardingFlow
          initialSettings={shown.settings}
          beginSnapshotCommand={beginSnapshotCommand}
          onSnapshot={onSnapshot}
        />
      </div>
    );
  }

  const navigate = (next: Route) => {
    setRoute(next);
    window.scrollTo({ top: 0 });
  };

  const panels: Record<Route, ReactNode> = {
    character: <CharacterView characters={characters} shownWarning={shown.warning ?? null} />,
    today: (
      <TodayView
        snapshot={shown}
        beginSnapshotCommand={beginSnapshotCommand}
        onSnapshot={onSnapshot}
        dashboardRevision={dashboardRevision}
        isActive={route === "today"}
      />
    ),
    history: <HistoryView snapshot={shown} />,
    settings: (
      <SettingsView
        snapshot={shown}
        beginSnapshotCommand={beginSnapshotCommand}
        onSnapshot={onSnapshot}
        dashboardRevision={dashboardRevision}
      />
    ),
  };

  return (
    <main className="main-window app-shell">
      <Toolbar route={route} onNavigate={navigate} actionRequired={characters.actionRequired} />
      <div className="window-notices">
        {warnings}
        {updatePrompt}
      </div>
      <div className="app-content">
        {routeOrder.map((panel) => (
          <div
            key={panel}
            className="route-panel"
            data-route-panel={panel}
            hidden={panel !== route}
            inert={panel !== route}
          >
            {panels[panel]}
          </div>
        ))}
      </div>
    </main>
  );
}
