import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    // Single-page build: prerendered entry pages, every other path boots from 200.html
    // (the desktop shell falls back to index.html, which boots the same way).
    adapter: adapter({ pages: 'build', assets: 'build', fallback: '200.html', strict: true }),
    // Absolute asset paths: the same files are served from kesto://localhost/ and from a web server
    // whose fallback page answers at any depth.
    paths: { relative: false },
    // The hosted worker is the hand-written static/sw.js, registered by the frame outside the shell.
    serviceWorker: { register: false },
    prerender: { handleHttpError: 'fail' },
    version: { name: '1.1.2' }
  }
};

export default config;
