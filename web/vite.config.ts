import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL(".", import.meta.url));

// The maker's two pages, taken from the build's settings file (which also
// compiles the URL opener's allow list) and written into the scripts as text.
// Only these two values reach the pages, not the rest of the file.
function setting(settings: string, name: string): string {
  const line = new RegExp(`^${name}="([^"\\n]*)"\\s*$`, "m").exec(settings);
  if (!line?.[1]) throw new Error(`config/settings.env does not set ${name}`);
  return line[1];
}

const settings = readFileSync(new URL("../config/settings.env", import.meta.url), "utf8");
export const pageLinks = {
  __TOVARINDLE_SUPPORT_URL__: JSON.stringify(setting(settings, "TOVARINDLE_SUPPORT_URL")),
  __TOVARINDLE_PRIVACY_URL__: JSON.stringify(setting(settings, "TOVARINDLE_PRIVACY_URL")),
};

// React, the IPC module and the helpers both pages use go into one shared
// chunk ("global"); each page keeps one entry script and one stylesheet.
const sharedModule =
  /modulepreload-polyfill|[\\/](node_modules|src[\\/]ipc|src[\\/]shared)[\\/]|[\\/]src[\\/]global\.css$/;

export default defineConfig({
  root,
  base: "/",
  publicDir: false,
  plugins: [react()],
  define: pageLinks,
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Every image stays a file of its own; the native asset table expects them.
    assetsInlineLimit: 0,
    manifest: true,
    modulePreload: { polyfill: true },
    cssCodeSplit: true,
    rolldownOptions: {
      input: {
        main: fileURLToPath(new URL("index.html", import.meta.url)),
        reminder: fileURLToPath(new URL("reminder.html", import.meta.url)),
      },
      output: {
        entryFileNames: "assets/[name]-[hash:8].js",
        chunkFileNames: "assets/[name]-[hash:8].js",
        assetFileNames: "assets/[name]-[hash:8][extname]",
        codeSplitting: {
          groups: [{ name: "global", test: sharedModule }],
        },
      },
    },
  },
});
