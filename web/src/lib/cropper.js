// The picture editor's geometry. The frame is a square of FRAME pixels; a
// picture of natural size w by h is shown at a scale, its top-left corner at
// an offset (never positive) from the frame's top-left corner, and always
// covers the whole frame.

export const FRAME = 220;
export const MIN_SIDE = 64;
export const MAX_ZOOM = 4;
export const MAX_EXPORT = 512;
// A chosen file is read whole into memory: anything larger than any picture a
// person would pick for a profile is refused before it is read.
export const MAX_SOURCE_BYTES = 32 * 1000 * 1000;

export const TOO_SMALL = 'This picture is smaller than 64 \u00d7 64 pixels.';
export const CANNOT_READ = "Korvane can't read this picture. Use a PNG, JPEG or WebP.";
export const TOO_BIG_FILE = 'This picture file is too big. Choose one under 32 MB.';

export const coverScale = (w, h) => FRAME / Math.min(w, h);

// Never so far in that fewer than MIN_SIDE source pixels span the frame.
export const maxZoom = (w, h) => Math.max(1, Math.min(MAX_ZOOM, Math.min(w, h) / MIN_SIDE));

export const centredOffset = (w, h, scale) => ({ x: (FRAME - w * scale) / 2, y: (FRAME - h * scale) / 2 });

export function clampOffset({ x, y }, w, h, scale) {
  return {
    x: Math.min(Math.max(FRAME - w * scale, x), 0),
    y: Math.min(Math.max(FRAME - h * scale, y), 0),
  };
}

// Keeps the picture point under the frame's centre in place.
export function zoomAboutCentre({ x, y }, oldScale, newScale) {
  const c = FRAME / 2;
  const k = newScale / oldScale;
  return { x: c - (c - x) * k, y: c - (c - y) * k };
}

export const sourceSquare = ({ x, y }, scale) => ({ x: 0 - x / scale, y: 0 - y / scale, side: FRAME / scale });

export const outputSide = (side) => Math.min(MAX_EXPORT, Math.floor(side + 0.5));
