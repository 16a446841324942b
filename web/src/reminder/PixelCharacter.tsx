import { defaultSpriteSet, spriteSheetStyle, type CharacterSpriteSet, type SpriteMotion } from "./sprites";
import type { CharacterSize } from "../ipc";

interface Props {
  asset?: CharacterSpriteSet | undefined;
  motion: SpriteMotion;
  size?: CharacterSize;
}

/** One sprite element; the stylesheet steps it through the sheet's frames. */
export function PixelCharacter({ asset, motion, size = "small" }: Props) {
  const set = asset ?? defaultSpriteSet;
  const descriptor = set.sprites[motion];
  return (
    <div
      aria-hidden="true"
      className={`pixel-character pixel-character--${motion} pixel-character--size-${size}`}
      data-asset-id={set.id}
      data-frame-count={descriptor.frameCount}
      data-motion={motion}
      style={spriteSheetStyle(descriptor)}
    />
  );
}
