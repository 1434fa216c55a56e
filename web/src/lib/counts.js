// Tools that watch the page (the window bench, the browser tests) count how
// often it makes the library list and renders a tile: they define the object
// `korvaneRenders` before the page starts. Without it, a count costs one
// lookup.
export function count(kind) {
  const counts = globalThis.korvaneRenders;
  if (counts) counts[kind] = (counts[kind] ?? 0) + 1;
}
