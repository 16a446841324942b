// The maker's two pages. The build writes them in from its settings file, the same values the URL
// opener's allow list is compiled from, so the links and the allow list cannot drift apart.
declare const __TOVARINDLE_SUPPORT_URL__: string;
declare const __TOVARINDLE_PRIVACY_URL__: string;

export const supportPageUrl: string = __TOVARINDLE_SUPPORT_URL__;
export const privacyPageUrl: string = __TOVARINDLE_PRIVACY_URL__;
