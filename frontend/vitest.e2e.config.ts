// Browser tests: the built pages in headless Chromium against a fake bridge.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    globalSetup: ["e2e/global-setup.ts"],
    // Bounds for a loaded machine; the tests wait on conditions, never on time.
    testTimeout: 180_000,
    hookTimeout: 120_000,
    expect: { poll: { timeout: 30_000 } },
    // One browser per file; a loaded two-core machine runs two at a time comfortably.
    maxConcurrency: 1,
    poolOptions: { forks: { maxForks: 2, minForks: 1 } },
    pool: "forks",
  },
});
