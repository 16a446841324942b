// JSON records exchanged with the native side, as the pages read them.

export type ReminderPhase =
  | "hidden"
  | "walkingIn"
  | "revealingHud"
  | "squatting"
  | "idle"
  | "hidingHud"
  | "walkingOut";

export type ReminderResponse = "log" | "dismiss";
export type CharacterSize = "small" | "big";

export interface Settings {
  schemaVersion: number;
  activeDays: number[];
  startMinutes: number;
  endMinutes: number;
  intervalMinutes: number;
  characterSize: CharacterSize;
  launchAtLogin: boolean;
  onboardingCompleted: boolean;
}

export interface SquatLog {
  id: string;
  timestampMs: number;
  localDate: string;
  quantity: number;
  source: "reminder" | "manual";
}

export interface DashboardSnapshot {
  appVersion: string;
  settings: Settings;
  logs: SquatLog[];
  todaySnackCount: number;
  lifetimeSquatTotal: number;
  nextReminderMs: number | null;
  pausedUntilMs: number | null;
  reminderVisible: boolean;
  warning: string | null;
}

export interface ReminderAnimationCommand {
  reminderId: string;
  phase: ReminderPhase;
  preview: boolean;
  characterSize: CharacterSize;
  squatCycles: number;
}

/** Error of a failed application command; a shell refusal is a plain string instead. */
export interface CommandError {
  code: string;
  message: string;
}

export interface UpdateInfo {
  version: string;
  body: string | null;
  date: string | null;
}

export type InstallStatus = "available" | "deferredUntilReminder" | "installing" | "installedAwaitingRestart";

export interface AvailableUpdateSnapshot {
  update: UpdateInfo;
  installStatus: InstallStatus;
  error: string | null;
  revision: number;
}

export type InstallDisposition = "deferredUntilReminder" | "restartDeferred" | "restartRequested";

export type CharacterAssets =
  | { kind: "builtin"; characterId: string }
  | {
      kind: "custom";
      characterId: string;
      displayName: string;
      canonicalUrl: string;
      walkUrl: string;
      idleUrl: string;
      squatUrl: string;
    };

export interface CharacterAssetLoad {
  assets: CharacterAssets;
  warning: string | null;
}

export interface InstalledCharacter {
  id: string;
  displayName: string;
  packageVersion: number;
  manifestSha256: string;
  relativeRoot: string;
  installedAt: string;
}

export interface InstalledCharacterPreview {
  characterId: string;
  previewUrl: string;
}

export interface PendingDraftSummary {
  characterId: string;
  createdAt: string;
  lastPublicStatus: string;
  lastCheckedAt: string | null;
}

export interface CharacterSnapshot {
  selectedCharacterId: string;
  installed: InstalledCharacter[];
  pending: PendingDraftSummary[];
  vaultAvailable: boolean;
  warning: string | null;
}

export interface CandidateSummary {
  id: string;
  label: string;
  imageUrl: string;
  selected: boolean;
}

export interface CharacterStatus {
  characterId: string;
  status: string;
  message: string;
  inputError: string | null;
  candidates: CandidateSummary[];
  rerollAvailable: boolean;
  selectedCandidateId: string | null;
  ready: boolean;
  updatedAt: string;
}

export interface CharacterGenerationInput {
  prompt: string | null;
  referenceBytes: number[] | null;
  referenceContentType: string | null;
  rightsConfirmed: boolean;
}
