import { useLayoutEffect, useRef, useState } from "react";
import type { MouseEvent } from "react";
import { commandApi, invokeCommand } from "../ipc";
import type { DashboardSnapshot, Settings } from "../ipc";
import { errorMessage } from "./errors";
import { focusFallback, unavailable } from "./focus";
import { LaunchToggle } from "./LaunchToggle";
import { InlineError, useLatest, useMounted, useSingleAction } from "./viewHooks";
import { privacyPageUrl, supportPageUrl } from "./links";
import { ScheduleControls, applyScheduleChange } from "./schedule";
import type { ScheduleChange } from "./schedule";
import {
  characterSizeOptions,
  controlKey,
  copySettings,
  mergedView,
  parseCharacterSize,
  restoreFor,
  sameValue,
  withFailures,
} from "./settingsControls";
import type { FailedControl, Restore } from "./settingsControls";

export interface SettingsViewProps {
  snapshot: DashboardSnapshot;
  beginSnapshotCommand?: () => number;
  onSnapshot?: (snapshot: DashboardSnapshot, token: number) => void;
  dashboardRevision?: number;
}

interface SaveRequest {
  control: string;
  optimisticSettings: Settings;
  rollbackSettings: Settings;
  restore: Restore;
}

interface Batch {
  failures: Map<string, FailedControl>;
  pendingCount: number;
  requestCount: number;
}

/**
 * Every control saves as soon as it changes. Saves that overlap form a batch; when a batch of
 * more than one save ends with failures, the confirmed settings are saved once more with the
 * failed controls rolled back, since a later save of the batch carried their new values along.
 */
export function SettingsView({ snapshot, beginSnapshotCommand, onSnapshot, dashboardRevision = 0 }: SettingsViewProps) {
  const [shown, setShownState] = useState<Settings>(() => copySettings(snapshot.settings));
  const shownRef = useRef(shown);
  const [saving, setSavingState] = useState<ReadonlySet<string>>(() => new Set());
  const savingRef = useRef<ReadonlySet<string>>(saving);
  const [launchChanging, setLaunchChangingState] = useState(false);
  const launchChangingRef = useRef(false);
  const [error, setError] = useState<string | null>(null);
  const [previewOpening, playPreview] = useSingleAction(() => commandApi.playReminderPreview(), setError);
  const [checking, checkForUpdates] = useSingleAction(() => commandApi.checkForUpdates(true), setError);

  const confirmed = useRef(copySettings(snapshot.settings));
  const saveSequence = useRef(0);
  const lastAppliedSequence = useRef(0);
  const lastAppliedToken = useRef(0);
  const localTokens = useRef(0);
  const currentRevision = useLatest(dashboardRevision);
  const lastSeenSnapshot = useRef(snapshot);
  const ownResults = useRef(new WeakSet<DashboardSnapshot>());
  const inFlight = useRef(new Set<SaveRequest>());
  const currentBatch = useRef<Batch | null>(null);
  const failedControls = useRef(new Map<string, FailedControl>());
  const mounted = useMounted();
  const props = useLatest({ beginSnapshotCommand, onSnapshot });

  const setShown = (next: Settings) => {
    shownRef.current = next;
    if (mounted.current) setShownState(next);
  };
  const updateSaving = (change: (keys: Set<string>) => void) => {
    const next = new Set(savingRef.current);
    change(next);
    savingRef.current = next;
    if (mounted.current) setSavingState(next);
  };
  const setLaunchChanging = (value: boolean) => {
    launchChangingRef.current = value;
    if (mounted.current) setLaunchChangingState(value);
  };
  const takeToken = () => {
    const begin = props.current.beginSnapshotCommand;
    return begin ? begin() : ++localTokens.current;
  };
  const refreshShown = () => {
    setShown(
      mergedView(
        withFailures(confirmed.current, failedControls.current.values()),
        shownRef.current,
        savingRef.current,
        launchChangingRef.current,
      ),
    );
  };
  const hand = (result: DashboardSnapshot, token: number) => {
    if (!mounted.current) return;
    ownResults.current.add(result);
    props.current.onSnapshot?.(result, token);
  };
  const acceptSave = (result: DashboardSnapshot, sequence: number, token: number, revision: number) => {
    if (
      revision !== currentRevision.current ||
      sequence <= lastAppliedSequence.current ||
      token <= lastAppliedToken.current
    ) {
      return;
    }
    lastAppliedSequence.current = sequence;
    lastAppliedToken.current = token;
    confirmed.current = copySettings(result.settings);
    hand(result, token);
  };
  const clearFailures = (batch: Batch) => {
    for (const key of batch.failures.keys()) failedControls.current.delete(key);
    updateSaving((keys) => {
      for (const key of batch.failures.keys()) keys.delete(key);
    });
  };

  const resave = async (batch: Batch) => {
    const settings = withFailures(confirmed.current, batch.failures.values());
    const sequence = ++saveSequence.current;
    const token = takeToken();
    const revision = currentRevision.current;
    try {
      const result = await commandApi.saveSettings(copySettings(settings));
      acceptSave(result, sequence, token, revision);
      clearFailures(batch);
      refreshShown();
    } catch (reason) {
      clearFailures(batch);
      refreshShown();
      if (mounted.current) setError(errorMessage(reason));
    }
  };

  const endRequest = (batch: Batch) => {
    batch.pendingCount -= 1;
    if (batch.pendingCount > 0) return;
    if (currentBatch.current === batch) currentBatch.current = null;
    if (batch.failures.size > 0 && batch.requestCount > 1) void resave(batch);
    else clearFailures(batch);
  };

  const startSave = async (key: string, settings: Settings, restore: Restore) => {
    const sequence = ++saveSequence.current;
    const token = takeToken();
    const revision = currentRevision.current;
    const request: SaveRequest = {
      control: key,
      optimisticSettings: copySettings(settings),
      rollbackSettings: copySettings(confirmed.current),
      restore,
    };
    inFlight.current.add(request);
    const batch = currentBatch.current ?? { failures: new Map(), pendingCount: 0, requestCount: 0 };
    currentBatch.current = batch;
    batch.pendingCount += 1;
    batch.requestCount += 1;
    updateSaving((keys) => keys.add(key));
    try {
      const result = await commandApi.saveSettings(copySettings(settings));
      inFlight.current.delete(request);
      updateSaving((keys) => keys.delete(key));
      acceptSave(result, sequence, token, revision);
      refreshShown();
    } catch (reason) {
      inFlight.current.delete(request);
      const failure: FailedControl = { control: key, restore, rollbackSettings: request.rollbackSettings };
      batch.failures.set(key, failure);
      failedControls.current.set(key, failure);
      setShown(withFailures(shownRef.current, failedControls.current.values()));
      if (mounted.current) setError(errorMessage(reason));
    }
    endRequest(batch);
  };

  const changeControl = (key: string, next: (current: Settings) => Settings) => {
    if (savingRef.current.has(key)) return;
    const settings = next(shownRef.current);
    setError(null);
    setShown(settings);
    void startSave(key, settings, restoreFor(key));
  };

  const changeSchedule = (change: ScheduleChange) =>
    changeControl(controlKey(change), (current) => applyScheduleChange(current, change));

  const changeLaunchAtLogin = async (enabled: boolean) => {
    if (launchChangingRef.current) return;
    setError(null);
    setLaunchChanging(true);
    setShown({ ...shownRef.current, launchAtLogin: enabled });
    const token = takeToken();
    const revision = currentRevision.current;
    const settledView = () =>
      mergedView(
        withFailures(confirmed.current, failedControls.current.values()),
        shownRef.current,
        savingRef.current,
        false,
      );
    try {
      const result = await commandApi.setLaunchAtLogin(enabled);
      setLaunchChanging(false);
      const accepted = revision === currentRevision.current && token > lastAppliedToken.current;
      if (accepted) {
        lastAppliedToken.current = token;
        confirmed.current = copySettings(result.settings);
      }
      setShown(settledView());
      if (accepted) hand(result, token);
    } catch (reason) {
      setLaunchChanging(false);
      if (mounted.current) setError(errorMessage(reason));
      setShown(
        revision !== currentRevision.current
          ? settledView()
          : { ...shownRef.current, launchAtLogin: false },
      );
    }
  };

  const openPage = async (event: MouseEvent<HTMLAnchorElement>, url: string) => {
    event.preventDefault();
    setError(null);
    try {
      await invokeCommand("plugin:opener|open_url", { url });
    } catch (reason) {
      if (mounted.current) setError(errorMessage(reason));
    }
  };

  // Runs while the new snapshot is committed, before any save's answer can be handled.
  useLayoutEffect(() => {
    // A snapshot from elsewhere re-bases the rollback values of the saves in flight, so a later
    // failure returns to what the native side last published.
    if (snapshot !== lastSeenSnapshot.current) {
      lastSeenSnapshot.current = snapshot;
      if (ownResults.current.has(snapshot)) {
        ownResults.current.delete(snapshot);
      } else {
        for (const request of inFlight.current) {
          request.rollbackSettings = sameValue(snapshot.settings, request.optimisticSettings, request.control)
            ? request.restore(copySettings(snapshot.settings), request.rollbackSettings)
            : copySettings(snapshot.settings);
        }
      }
    }
    confirmed.current = copySettings(snapshot.settings);
    // refreshShown reads refs only, so the effect runs for each new snapshot and nothing else.
    refreshShown();
  }, [snapshot]);

  const isSaving = (key: string) => saving.has(key);

  return (
    <section className="settings-view" aria-labelledby="settings-title">
      <header className="view-heading">
        <div>
          <p className="eyebrow">Preferences</p>
          <h1 id="settings-title" {...focusFallback}>
            Settings
          </h1>
        </div>
        <button type="button" className="preview-button" {...unavailable(previewOpening)} onClick={playPreview}>
          {previewOpening ? "Opening…" : "Play Preview"}
        </button>
      </header>
      <InlineError text={error} />
      <section className="settings-section" aria-labelledby="schedule-heading">
        <div className="settings-section__heading">
          <div>
            <h2 id="schedule-heading">Reminder schedule</h2>
            <p>Changes save immediately.</p>
          </div>
          <span className="save-status" aria-live="polite">
            {saving.size > 0 ? "Saving…" : "Saved"}
          </span>
        </div>
        <ScheduleControls settings={shown} onChange={changeSchedule} isBusy={isSaving} timesOnLeave />
      </section>
      <section className="settings-section" aria-labelledby="character-size-heading">
        <div className="settings-section__heading">
          <div>
            <h2 id="character-size-heading">Character size</h2>
            <p>Choose how large your character appears in reminders.</p>
          </div>
        </div>
        <label className="field-label">
          <span>Reminder character size</span>
          <select
            aria-label="Reminder character size"
            value={shown.characterSize}
            {...unavailable(isSaving("characterSize"))}
            onChange={(event) => {
              const size = parseCharacterSize(event.currentTarget.value);
              if (size !== undefined) {
                changeControl("characterSize", (current) => ({ ...copySettings(current), characterSize: size }));
              }
            }}
          >
            {characterSizeOptions.map((option) => (
              <option key={option.value} value={option.value}>
                {`${option.label} (${option.pixels} × ${option.pixels})`}
              </option>
            ))}
          </select>
        </label>
      </section>
      <section className="settings-section">
        <LaunchToggle
          hint="Start quietly in the menu bar."
          checked={shown.launchAtLogin}
          busy={launchChanging}
          onChange={(enabled) => void changeLaunchAtLogin(enabled)}
        />
      </section>
      <footer className="settings-footer" aria-label="About">
        <div className="settings-footer__actions">
          <a href={supportPageUrl} onClick={(event) => void openPage(event, supportPageUrl)}>
            Support
          </a>
          <a href={privacyPageUrl} onClick={(event) => void openPage(event, privacyPageUrl)}>
            Privacy
          </a>
          <button type="button" {...unavailable(checking)} onClick={checkForUpdates}>
            {checking ? "Checking…" : "Check for Updates"}
          </button>
        </div>
        <p className="settings-footer__version">Tovarindle Version {snapshot.appVersion}</p>
      </footer>
    </section>
  );
}
