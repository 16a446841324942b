import { useEffect, useRef, useState } from "react";
import { commandApi } from "../../ipc";
import type { CharacterSnapshot } from "../../ipc";
import { builtinCharacterPreviews } from "../../characters/previews";
import { cssUrl } from "../../shared/cssUrl";
import { unavailable } from "../focus";
import { librarySelectionErrorText } from "./characterErrors";

export interface InstalledCharacterListProps {
  snapshot: CharacterSnapshot;
  onChange: () => Promise<unknown>;
}

/** Changes exactly when an installed package is added, removed or replaced. */
export const previewKey = (snapshot: CharacterSnapshot) =>
  snapshot.installed.map((character) => `${character.id}:${character.manifestSha256}`).join("|");

/** The built-in and installed characters; choosing one makes the reminders show it. */
export function InstalledCharacterList({ snapshot, onChange }: InstalledCharacterListProps) {
  const [busy, setBusy] = useState(false);
  const [selectionError, setSelectionError] = useState<string | null>(null);
  const [previews, setPreviews] = useState<ReadonlyMap<string, string>>(() => new Map());
  const busyRef = useRef(false);

  const key = previewKey(snapshot);
  useEffect(() => {
    if (key === "") {
      setPreviews(new Map());
      return;
    }
    let current = true;
    commandApi.getInstalledCharacterPreviews().then(
      (list) => {
        if (current) setPreviews(new Map(list.map((preview) => [preview.characterId, preview.previewUrl])));
      },
      () => {
        // Listed without images.
        if (current) setPreviews(new Map());
      },
    );
    return () => {
      current = false;
    };
  }, [key]);

  const choose = async (characterId: string) => {
    if (characterId === snapshot.selectedCharacterId || busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setSelectionError(null);
    try {
      await commandApi.selectInstalledCharacter(characterId);
      await onChange();
    } catch (reason) {
      setSelectionError(librarySelectionErrorText(reason));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const items = [
    ...builtinCharacterPreviews.map((character) => ({ ...character, preview: character.imageUrl })),
    ...snapshot.installed.map((character) => ({
      id: character.id,
      name: character.displayName,
      preview: previews.get(character.id),
    })),
  ];

  return (
    <section className="character-library" aria-labelledby="installed-characters-title">
      <h2 id="installed-characters-title">Installed characters</h2>
      <ul className="character-library-list">
        {items.map((item) => {
          const selected = item.id === snapshot.selectedCharacterId;
          return (
            <li key={item.id} className="character-library-item">
              <button
                type="button"
                className="character-library-choice"
                {...unavailable(busy)}
                aria-label={`Use ${item.name}`}
                aria-pressed={selected}
                onClick={() => void choose(item.id)}
              >
                <span
                  className="character-library-preview"
                  aria-hidden="true"
                  style={item.preview ? { backgroundImage: cssUrl(item.preview) } : undefined}
                />
                {selected ? (
                  <span className="character-library-selected-mark" aria-hidden="true">
                    ✓
                  </span>
                ) : null}
              </button>
            </li>
          );
        })}
      </ul>
      {selectionError !== null ? (
        <p className="inline-error" role="alert">
          {selectionError}
        </p>
      ) : null}
    </section>
  );
}
