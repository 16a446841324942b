import { defineConfig } from "vitest/config";

// Node-side tests: the artwork, and headless Chromium against the built pages
// in dist/ (run `vite build` first).
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/**/*.test.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    passWithNoTests: true,
  },
});
