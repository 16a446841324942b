// The maker's two pages; the URL opener's allow list reads the same file.
import pages from "../../../config/support-pages.json";

export const supportPageUrl: string = pages.supportUrl;
export const privacyPageUrl: string = pages.privacyUrl;
