// Builds the component bench, a page of its own that mounts one shared
// component chosen by the test, so that components used by screens still to
// come are tried in the real browser under the real policy.
import { build } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { existsSync } from 'node:fs';
import { svelteOptions } from '../vite.config.js';
import { fileURLToPath } from 'node:url';

const here = (p) => fileURLToPath(new URL(p, import.meta.url));

export default async function setup() {
  if (!existsSync(here('../dist/index.html'))) {
    throw new Error('web/dist is missing: run `npm run build` first');
  }
  await build({
    configFile: false,
    logLevel: 'warn',
    root: here('./harness'),
    plugins: [svelte(svelteOptions)],
    publicDir: false,
    build: {
      outDir: here('./.out/harness'),
      emptyOutDir: true,
      modulePreload: false,
      rollupOptions: { output: { inlineDynamicImports: true } },
    },
  });
}
