import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "happy-dom",
    // Bounds for a loaded machine (the default 5 s was met by a plain loop at
    // the start of a loaded run); the tests wait on conditions, never on time.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
