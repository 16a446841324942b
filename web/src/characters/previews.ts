// Still previews of the built-in characters, for the main window only (the
// reminder page draws sprite sheets instead).
import { builtinCharacters } from "../ipc";
import athleteOne from "./athlete-one/canonical.png";
import athleteTwo from "./athlete-two/canonical.png";

const images: Record<string, string> = {
  "tovarindle-athlete-one": athleteOne,
  "tovarindle-athlete-two": athleteTwo,
};

export const builtinCharacterPreviews: ReadonlyArray<{ id: string; name: string; imageUrl: string }> =
  builtinCharacters.map((character) => ({ ...character, imageUrl: images[character.id] ?? athleteOne }));
