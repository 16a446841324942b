import type { CSSProperties } from "react";
import { defaultCharacterId, secondCharacterId, type CharacterAssets } from "../ipc";
import { cssUrl } from "../shared/cssUrl";
import oneWalk from "../characters/athlete-one/walk.png";
import oneSquat from "../characters/athlete-one/squat.png";
import oneIdle from "../characters/athlete-one/idle.png";
import twoWalk from "../characters/athlete-two/walk.png";
import twoSquat from "../characters/athlete-two/squat.png";
import twoIdle from "../characters/athlete-two/idle.png";

export type SpriteMotion = "walk" | "squat" | "idle";

export interface SpriteSheetDescriptor {
  columns: number;
  rows: number;
  frameCount: number;
  imageUrl: string;
}

export interface CharacterSpriteSet {
  id: string;
  sprites: Record<SpriteMotion, SpriteSheetDescriptor>;
}

const sheet = (imageUrl: string): SpriteSheetDescriptor => ({ columns: 4, rows: 4, frameCount: 16, imageUrl });

export const builtinCharacterSprites: Readonly<Record<string, CharacterSpriteSet>> = {
  [defaultCharacterId]: {
    id: defaultCharacterId,
    sprites: { walk: sheet(oneWalk), squat: sheet(oneSquat), idle: sheet(oneIdle) },
  },
  [secondCharacterId]: {
    id: secondCharacterId,
    sprites: { walk: sheet(twoWalk), squat: sheet(twoSquat), idle: sheet(twoIdle) },
  },
};

export const defaultSpriteSet: CharacterSpriteSet = builtinCharacterSprites[defaultCharacterId]!;

/** The set to draw for the selected character; undefined for an unknown built-in id. */
export function toCharacterSpriteSet(assets: CharacterAssets): CharacterSpriteSet | undefined {
  if (assets.kind === "custom") {
    return {
      id: assets.characterId,
      sprites: { walk: sheet(assets.walkUrl), idle: sheet(assets.idleUrl), squat: sheet(assets.squatUrl) },
    };
  }
  return Object.hasOwn(builtinCharacterSprites, assets.characterId)
    ? builtinCharacterSprites[assets.characterId]
    : undefined;
}

export function spriteSheetStyle(descriptor: SpriteSheetDescriptor): CSSProperties {
  if (descriptor.columns !== 4 || descriptor.rows !== 4 || descriptor.frameCount !== 16) {
    throw new Error("Character sprites must use a sixteen-frame 4 by 4 sheet");
  }
  return {
    backgroundImage: cssUrl(descriptor.imageUrl),
    backgroundSize: `${descriptor.columns * 100}% ${descriptor.rows * 100}%`,
  };
}
