import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The build must come out as exactly six files (index.html, one script, one stylesheet,
// icon.svg and the two Roboto files): the native build embeds dist/ as it finds it, and the
// page's policy allows no inline script or style. So nothing is inlined, nothing is split,
// and no preload helper is injected.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    rolldownOptions: { output: { codeSplitting: false } },
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // The machine may be busy building: rendering tests get time, they are not timed.
    testTimeout: 20_000,
  },
});
