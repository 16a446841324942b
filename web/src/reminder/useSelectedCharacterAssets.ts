import { useEffect, useState } from "react";
import { commandApi, defaultCharacterId, onCharacterLibraryChanged, type CharacterAssetLoad, type Unsubscribe } from "../ipc";

export const characterLoadFailedWarning =
  "Could not load the selected character. The last available character will remain active.";

const initialLoad: CharacterAssetLoad = { assets: { kind: "builtin", characterId: defaultCharacterId }, warning: null };
const firstRetryMs = 250;
const maxRetryMs = 5000;

/** The selected character's sprites, kept in step with the native library. */
export function useSelectedCharacterAssets(): CharacterAssetLoad {
  const [load, setLoad] = useState<CharacterAssetLoad>(initialLoad);

  useEffect(() => {
    let active = true;
    let loading = false;
    let repeat = false;
    let retryDelay = firstRetryMs;
    let retryTimer: ReturnType<typeof setTimeout> | undefined;
    let unsubscribe: Unsubscribe | undefined;
    let subscribed = false;

    const reload = async () => {
      if (!active) return;
      if (loading) {
        repeat = true;
        return;
      }
      loading = true;
      try {
        const result = await commandApi.getSelectedCharacterAssets();
        if (active) setLoad({ assets: result.assets, warning: result.warning ?? null });
      } catch {
        if (active) setLoad((current) => ({ assets: current.assets, warning: characterLoadFailedWarning }));
      } finally {
        loading = false;
        if (active && repeat) {
          repeat = false;
          void reload();
        }
      }
    };

    const subscribe = async () => {
      if (!active || subscribed) return;
      try {
        const stop = await onCharacterLibraryChanged(() => void reload());
        if (!active) {
          void stop().catch(() => undefined);
          return;
        }
        subscribed = true;
        unsubscribe = stop;
        // A change between the first load and the registration must not be missed.
        void reload();
      } catch {
        if (!active || retryTimer !== undefined) return;
        retryTimer = setTimeout(() => {
          retryTimer = undefined;
          void subscribe();
        }, retryDelay);
        retryDelay = Math.min(retryDelay * 2, maxRetryMs);
      }
    };

    void reload();
    void subscribe();

    return () => {
      active = false;
      repeat = false;
      if (retryTimer !== undefined) clearTimeout(retryTimer);
      retryTimer = undefined;
      if (unsubscribe) void unsubscribe().catch(() => undefined);
      unsubscribe = undefined;
    };
  }, []);

  return load;
}
