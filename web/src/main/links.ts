// The maker's two pages. They come from the build's settings file, the same values the URL
// opener's allow list is compiled from, so the links and the allow list cannot drift apart.
import settings from "../../../config/settings.env?raw";

function setting(name: string): string {
  const line = new RegExp(`^${name}="([^"\\n]*)"\\s*$`, "m").exec(settings);
  if (!line?.[1]) throw new Error(`config/settings.env does not set ${name}`);
  return line[1];
}

export const supportPageUrl: string = setting("TOVARINDLE_SUPPORT_URL");
export const privacyPageUrl: string = setting("TOVARINDLE_PRIVACY_URL");
