import { useEffect, useRef } from "react";
import type { CharacterAssets } from "../ipc";
import { defaultSpriteSet, toCharacterSpriteSet } from "./sprites";

/** The longest a walk-in waits for its sheet; past it the walk starts and the sprite draws once it can. */
export const walkSheetWaitMs = 400;

/** The sheets' URLs, walk first; none for assets the page cannot read (the sprite says so). */
function sheetUrls(assets: CharacterAssets): string[] {
  try {
    const { walk, idle, squat } = (toCharacterSpriteSet(assets) ?? defaultSpriteSet).sprites;
    return [walk.imageUrl, idle.imageUrl, squat.imageUrl];
  } catch {
    return [];
  }
}

/**
 * Keeps one character's three sheets loaded and decoded while a reminder draws: every phase
 * draws a fresh sprite, and a sheet that nothing on the page holds is dropped by the engine and
 * decoded again when a phase needs it, while the sprite draws nothing. Released between
 * reminders, so that an idle page holds none of their memory.
 */
export class SheetHolder {
  private key = "";
  private images: HTMLImageElement[] = [];
  private walk: Promise<void> = Promise.resolve();
  private walkDecoded = true;

  /** Holds the sheets of `assets` (the ones held already stay); resolves once the walk sheet is decoded or has failed. */
  hold(assets: CharacterAssets): Promise<void> {
    const urls = sheetUrls(assets);
    const key = urls.join("\n");
    if (key === this.key) return this.walk;
    this.release();
    this.key = key;
    this.images = urls.map((url) => {
      const image = new Image();
      image.src = url;
      return image;
    });
    const walk = this.images[0];
    if (walk === undefined || typeof walk.decode !== "function") {
      this.walkDecoded = true;
      this.walk = Promise.resolve();
      for (const image of this.images.slice(1)) void image.decode?.().catch(() => undefined);
      return this.walk;
    }
    this.walkDecoded = false;
    const decodes = this.images.map((image) => image.decode().catch(() => undefined));
    this.walk = decodes[0]!.then(() => {
      if (this.images[0] === walk) this.walkDecoded = true;
    });
    return this.walk;
  }

  /** Whether the walk sheet of what is held can be drawn now. */
  walkReady(): boolean {
    return this.walkDecoded;
  }

  /** Lets the engine drop the sheets: an image without a source holds nothing. */
  release(): void {
    for (const image of this.images) image.removeAttribute("src");
    this.images = [];
    this.key = "";
    this.walk = Promise.resolve();
    this.walkDecoded = true;
  }
}

/** The page's holder: the selected character's sheets are held while `drawing`, and released otherwise. */
export function useDecodedSheets(assets: CharacterAssets, drawing: boolean): SheetHolder {
  const holder = useRef<SheetHolder | null>(null);
  holder.current ??= new SheetHolder();
  const sheets = holder.current;
  useEffect(() => {
    if (drawing) void sheets.hold(assets);
    else sheets.release();
  }, [sheets, assets, drawing]);
  useEffect(() => () => sheets.release(), [sheets]);
  return sheets;
}
