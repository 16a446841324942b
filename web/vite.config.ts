import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL(".", import.meta.url));

// React, the IPC module and the helpers both pages use go into one shared
// chunk ("global"); each page keeps one entry script and one stylesheet.
const sharedModule =
  /modulepreload-polyfill|[\\/](node_modules|src[\\/]ipc|src[\\/]shared)[\\/]|[\\/]src[\\/]global\.css$/;

export default defineConfig({
  root,
  base: "/",
  publicDir: false,
  plugins: [react()],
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
