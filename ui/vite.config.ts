import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [sveltekit()],
  // Fonts and images stay files under /_app/immutable/ instead of being inlined as data URLs.
  build: { assetsInlineLimit: 0, chunkSizeWarningLimit: 800 },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node'
  }
});
