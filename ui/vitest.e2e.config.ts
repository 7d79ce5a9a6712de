import { defineConfig } from 'vitest/config';

// The browser suite: the built UI in Debian's Chromium against a real kesto-sidecar.
// Files run one after another (each starts its own sidecar and browser; the machine is small).
export default defineConfig({
  test: {
    include: ['e2e/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 60_000,
    // Screens wait on an ASan-built sidecar on a small machine: a poll may need more than a second.
    expect: { poll: { timeout: 10_000 } },
    hookTimeout: 120_000,
    reporters: ['default']
  }
});
