// The program embeds the page's build output under fixed names (it hashes the
// script and compresses all three files when it is built), so the build must
// give exactly these files, with nothing inline and nothing loaded later.
export const SCRIPT = 'assets/index-ZR03sjIl.js';
export const STYLE = 'assets/index-CQhE7EyE.css';
export const PAGE = 'index.html';

// Fails the build when anything but the three files would be written: a
// second chunk (a dynamic import), an extra asset, or an inline script in the
// page, each of which the program would not serve.
export function fixedOutput() {
  return {
    name: 'korvane-fixed-output',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const names = Object.keys(bundle).sort();
      const wanted = [SCRIPT, STYLE, PAGE].sort();
      if (JSON.stringify(names) !== JSON.stringify(wanted)) {
        this.error(`the build must write exactly ${wanted.join(', ')}; it wrote ${names.join(', ')}`);
      }
      const page = bundle[PAGE].source.toString();
      for (const tag of page.match(/<script\b[^>]*>/g) ?? []) {
        if (!/\bsrc=/.test(tag)) this.error(`the page holds an inline script: ${tag}`);
      }
    },
  };
}

export const outputOptions = {
  entryFileNames: SCRIPT,
  chunkFileNames: 'assets/chunk-[name].js',
  assetFileNames: (asset) => (asset.name?.endsWith('.css') ? STYLE : 'assets/[name][extname]'),
  inlineDynamicImports: true,
};
