import { useEffect } from "react";
import type { CharacterAssets } from "../ipc";
import { defaultSpriteSet, toCharacterSpriteSet } from "./sprites";

/** The sheets' URLs, one a line; empty for assets the page cannot read (the sprite says so). */
function sheetKey(assets: CharacterAssets): string {
  try {
    const { walk, idle, squat } = (toCharacterSpriteSet(assets) ?? defaultSpriteSet).sprites;
    return [walk.imageUrl, idle.imageUrl, squat.imageUrl].join("\n");
  } catch {
    return "";
  }
}

/**
 * Holds the selected character's three sheets loaded and decoded from the first reminder on
 * (`drawing`): every phase draws a fresh sprite, and a sheet that nothing on the page holds is
 * dropped by the engine and decoded again when a phase needs it, while the sprite draws
 * nothing. The first phase needs only the walk, and the character walks in from outside the
 * panel, so the other two are ready long before they are drawn.
 */
export function useDecodedSheets(assets: CharacterAssets, drawing: boolean): void {
  const key = drawing ? sheetKey(assets) : "";
  useEffect(() => {
    if (key === "") return undefined;
    const held = key.split("\n").map((url) => {
      const image = new Image();
      image.src = url;
      if (typeof image.decode === "function") void image.decode().catch(() => undefined);
      return image;
    });
    return () => {
      held.length = 0;
    };
  }, [key]);
}
