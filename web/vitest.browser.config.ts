import { defineConfig } from "vitest/config";

// Headless-Chromium tests against the built pages in dist/ (run `vite build` first).
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    passWithNoTests: true,
  },
});
