import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fixedOutput, outputOptions } from './output.js';

// focusOnMount is a plain element action; newer Svelte versions suggest
// attachments instead, which would run again whenever the flag changes.
export const svelteOptions = {
  onwarn(warning, handle) {
    if (warning.code !== 'action_deprecated') handle(warning);
  },
};

export default defineConfig({
  plugins: [svelte(svelteOptions), fixedOutput()],
  // Nothing is copied into the output besides the page, its script and its style sheet.
  publicDir: false,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rollupOptions: { output: outputOptions },
  },
  test: {
    include: ['src/**/*.test.js'],
    environment: 'node',
    // Dates are local: the cases are written for one zone with summer time.
    env: { TZ: 'Europe/Berlin' },
  },
});
