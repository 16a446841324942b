import logo from "../assets/64x64.png";
import { builtinCharacterPreviews } from "../characters/previews";
import { defaultCharacterId } from "../ipc";

export const appLogo: string = logo;
export const defaultCharacterPreview: string =
  builtinCharacterPreviews.find((character) => character.id === defaultCharacterId)?.imageUrl ?? "";
