// The one module that talks to the native side. It keeps no state and never
// retries or translates errors: the pages decide what to do with a failure.
import type { BridgeEventRecord } from "./bridge";
import type {
  AvailableUpdateSnapshot,
  CharacterAssetLoad,
  CharacterGenerationInput,
  CharacterSnapshot,
  CharacterStatus,
  DashboardSnapshot,
  InstallDisposition,
  InstalledCharacterPreview,
  ReminderAnimationCommand,
  ReminderResponse,
  Settings,
  UpdateInfo,
} from "./types";

export type * from "./types";

export const defaultCharacterId = "tovarindle-athlete-one";
export const secondCharacterId = "tovarindle-athlete-two";
export const builtinCharacters: ReadonlyArray<{ readonly id: string; readonly name: string }> = [
  { id: defaultCharacterId, name: "Athlete One" },
  { id: secondCharacterId, name: "Athlete Two" },
];

export const DASHBOARD_CHANGED = "dashboard-changed";
export const REMINDER_ANIMATION_COMMAND = "reminder-animation-command";
export const UPDATE_AVAILABLE = "update-available";
export const APPLICATION_WARNING = "application-warning";
export const CHARACTER_LIBRARY_CHANGED = "character-library-changed";
export const CHARACTER_STATE_CHANGED = "character-state-changed";
export const CHARACTER_RESUME_ERROR = "character-resume-error";
export const REMINDER_PANEL_HIDDEN = "reminder-panel-hidden";

export type Unsubscribe = () => Promise<void>;

function bridge() {
  const found = window.__TOVARINDLE_BRIDGE__;
  if (!found) throw "Tovarindle bridge is not available";
  return found;
}

/** Calls a native command; never throws synchronously. */
export async function invokeCommand<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await bridge().invoke(command, args)) as T;
}

async function onEvent<T>(event: string, handler: (payload: T) => void): Promise<Unsubscribe> {
  const shell = bridge();
  const handlerId = shell.registerCallback((record: BridgeEventRecord) => handler(record.payload as T));
  let eventId: number;
  try {
    eventId = await invokeCommand<number>("plugin:event|listen", {
      event,
      target: { kind: "Any" },
      handler: handlerId,
    });
  } catch (reason) {
    // Pages retry a failed subscription for as long as they live; each attempt must not
    // leave its callback behind in the bridge.
    shell.unregisterCallback(handlerId);
    throw reason;
  }
  return async () => {
    // Silence the handler first, so a failing unlisten cannot leak deliveries.
    shell.removeListener(event, eventId);
    shell.unregisterCallback(handlerId);
    await invokeCommand("plugin:event|unlisten", { event, eventId });
  };
}

async function emitEvent(event: string, payload: unknown): Promise<void> {
  await invokeCommand("plugin:event|emit", { event, payload });
}

export const onDashboardChanged = (handler: (snapshot: DashboardSnapshot) => void) =>
  onEvent(DASHBOARD_CHANGED, handler);
export const onReminderAnimationCommand = (handler: (command: ReminderAnimationCommand) => void) =>
  onEvent(REMINDER_ANIMATION_COMMAND, handler);
export const onUpdateAvailable = (handler: (update: UpdateInfo) => void) => onEvent(UPDATE_AVAILABLE, handler);
/** The payload is whatever the sender put there; only strings are meaningful. */
export const onApplicationWarning = (handler: (warning: unknown) => void) => onEvent(APPLICATION_WARNING, handler);
export const onCharacterLibraryChanged = (handler: () => void) => onEvent(CHARACTER_LIBRARY_CHANGED, () => handler());
export const onCharacterStateChanged = (handler: () => void) => onEvent(CHARACTER_STATE_CHANGED, () => handler());
export const onCharacterResumeError = (handler: () => void) => onEvent(CHARACTER_RESUME_ERROR, () => handler());

export const emitApplicationWarning = (text: string) => emitEvent(APPLICATION_WARNING, text);
export const emitReminderPanelHidden = (reminderId: string) => emitEvent(REMINDER_PANEL_HIDDEN, { reminderId });

export const commandApi = {
  getDashboard: () => invokeCommand<DashboardSnapshot>("get_dashboard_snapshot"),
  getCurrentReminderAnimationCommand: () =>
    invokeCommand<ReminderAnimationCommand | null>("get_current_reminder_animation_command"),
  saveSettings: (settings: Settings) => invokeCommand<DashboardSnapshot>("save_settings", { settings }),
  logManualSquats: () => invokeCommand<DashboardSnapshot>("log_manual_squats"),
  respondToReminder: (reminderId: string, response: ReminderResponse) =>
    invokeCommand<null>("respond_to_reminder", { reminderId, response }),
  pauseUntilTomorrow: () => invokeCommand<DashboardSnapshot>("pause_until_tomorrow"),
  resumeReminders: () => invokeCommand<DashboardSnapshot>("resume_reminders"),
  playReminderPreview: () => invokeCommand<null>("play_reminder_preview"),
  setLaunchAtLogin: (enabled: boolean) => invokeCommand<DashboardSnapshot>("set_launch_at_login", { enabled }),
  getLaunchAtLogin: () => invokeCommand<boolean>("get_launch_at_login"),
  showMainWindow: () => invokeCommand<null>("show_main_window"),
  hideMainWindow: () => invokeCommand<null>("hide_main_window"),
  checkForUpdates: (manual: boolean) => invokeCommand<null>("check_for_updates", { manual }),
  getAvailableUpdate: () => invokeCommand<AvailableUpdateSnapshot | null>("get_available_update"),
  installUpdate: (version: string) => invokeCommand<InstallDisposition>("install_update", { version }),
  getSelectedCharacterAssets: () => invokeCommand<CharacterAssetLoad>("get_selected_character_assets"),
  getCharacterSnapshot: () => invokeCommand<CharacterSnapshot>("get_character_snapshot"),
  getInstalledCharacterPreviews: () => invokeCommand<InstalledCharacterPreview[]>("get_installed_character_previews"),
  submitCharacterInputs: (characterId: string, input: CharacterGenerationInput) =>
    invokeCommand<CharacterStatus>("submit_character_inputs", { characterId, input }),
  refreshCharacterStatus: (characterId: string) =>
    invokeCommand<CharacterStatus>("refresh_character_status", { characterId }),
  requestCharacterReroll: (characterId: string, input: CharacterGenerationInput | null) =>
    invokeCommand<CharacterStatus>("request_character_reroll", { characterId, input }),
  selectCharacterCandidate: (characterId: string, candidateId: string) =>
    invokeCommand<CharacterStatus>("select_character_candidate", { characterId, candidateId }),
  selectInstalledCharacter: (characterId: string) =>
    invokeCommand<null>("select_installed_character", { characterId }),
};
