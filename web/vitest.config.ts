import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { pageLinks } from "./vite.config";

export default defineConfig({
  plugins: [react()],
  define: pageLinks,
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/testing/setup.ts"],
    restoreMocks: true,
  },
});
