// Covers decoded ahead of the frame that first shows them, a few dozen at a
// time in the order they came in. Left to itself, the engine the program ships
// with (WebKitGTK) decodes a picture on the page's thread while it paints
// the frame that shows it first, so a scroll through a library of covers of
// their own missed a frame for every new row of them; `decode()` does the
// work ahead and keeps the result for the paint, as many as its cache holds.
// A few dozen at a time, so that their answers do not crowd the page's
// thread while the first screens are made; four at a time left a library's
// covers still decoding seconds after the last one came in.
const AT_ONCE = 32;
const waiting = [];
let running = 0;

export function decodeAhead(img) {
  if (typeof img?.decode !== 'function') return;
  waiting.push(img);
  next();
}

function next() {
  while (running < AT_ONCE && waiting.length) {
    const img = waiting.shift();
    // A tile that is gone, or whose picture changed since, needs nothing.
    if (!img.isConnected || !img.complete) continue;
    running++;
    img
      .decode()
      .catch(() => {})
      .finally(() => {
        running--;
        next();
      });
  }
}
