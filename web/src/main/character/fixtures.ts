// Test records of the Character view's tests.
import type {
  CandidateSummary,
  CharacterSnapshot,
  CharacterStatus,
  InstalledCharacter,
  PendingDraftSummary,
} from "../../ipc";

export const draftId = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;

export function makeDraft(n: number, lastPublicStatus = "draft"): PendingDraftSummary {
  return { characterId: draftId(n), createdAt: "2026-03-04T09:00:00Z", lastPublicStatus, lastCheckedAt: null };
}

export function makeInstalled(n: number, manifestSha256 = "a".repeat(64)): InstalledCharacter {
  return {
    id: draftId(n),
    displayName: `Custom ${n}`,
    packageVersion: 1,
    manifestSha256,
    relativeRoot: `${draftId(n)}/v1`,
    installedAt: "2026-03-04T10:00:00Z",
  };
}

export function makeCharacterSnapshot(overrides: Partial<CharacterSnapshot> = {}): CharacterSnapshot {
  return {
    selectedCharacterId: "tovarindle-athlete-one",
    installed: [],
    pending: [],
    vaultAvailable: true,
    warning: null,
    ...overrides,
  };
}

/** A one-pixel PNG as a data URL, the form candidate images and previews arrive in. */
export const pngDataUrl =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

export function makeCandidate(label: "A" | "B"): CandidateSummary {
  return { id: `candidate-${label}`, label, imageUrl: pngDataUrl, selected: false };
}

export function makeStatus(n: number, status: string, overrides: Partial<CharacterStatus> = {}): CharacterStatus {
  return {
    characterId: draftId(n),
    status,
    message: `status ${status}`,
    inputError: null,
    candidates: [],
    rerollAvailable: false,
    selectedCandidateId: null,
    ready: status === "ready",
    updatedAt: "2026-03-04T09:30:00Z",
    ...overrides,
  };
}

// Image headers for the reference checks.
const be32 = (n: number) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
const be16 = (n: number) => [(n >>> 8) & 255, n & 255];

/** The first 33 bytes of a PNG: signature and IHDR chunk (its CRC is not checked). */
export function pngHeader(width: number, height: number, { length = 13, type = "IHDR" } = {}): number[] {
  return [137, 80, 78, 71, 13, 10, 26, 10, ...be32(length), ...[...type].map((c) => c.charCodeAt(0)), ...be32(width), ...be32(height), 8, 6, 0, 0, 0, 0, 0, 0, 0];
}

export const segment = (marker: number, body: number[]) => [0xff, marker, ...be16(body.length + 2), ...body];
export const app0 = segment(0xe0, [0x4a, 0x46, 0x49, 0x46, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0]);
export const startOfFrame = (marker: number, width: number, height: number) =>
  segment(marker, [8, ...be16(height), ...be16(width), 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1]);

export function jpegBytes(width: number, height: number): number[] {
  return [0xff, 0xd8, ...app0, ...startOfFrame(0xc0, width, height), ...segment(0xda, [1, 1, 0, 0, 0x3f, 0]), 0xff, 0xd9];
}

