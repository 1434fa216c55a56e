import { describe, expect, test } from 'vitest';
import { centredOffset, clampOffset, coverScale, maxZoom, outputSide, sourceSquare, zoomAboutCentre } from './cropper.js';

// Where the editor puts a freshly loaded picture of w by h, and what it exports.
function loaded(w, h) {
  const scale = coverScale(w, h);
  return { scale, offset: centredOffset(w, h, scale) };
}
function zoomed(w, h, offset, from, to) {
  const oldScale = coverScale(w, h) * from;
  const newScale = coverScale(w, h) * to;
  return { scale: newScale, offset: clampOffset(zoomAboutCentre(offset, oldScale, newScale), w, h, newScale) };
}
const exportSide = ({ offset, scale }) => outputSide(sourceSquare(offset, scale).side);

describe('picture editor geometry', () => {
  test('a 64 by 64 picture: no zoom, no offset, a 64 by 64 export', () => {
    const at = loaded(64, 64);
    expect(maxZoom(64, 64)).toBe(1);
    expect(at.offset).toEqual({ x: 0, y: 0 });
    expect(exportSide(at)).toBe(64);
  });

  test('a 1000 by 500 picture, at zoom 1 and 2 and the largest zoom', () => {
    const at = loaded(1000, 500);
    expect([1000 * at.scale, 500 * at.scale]).toEqual([440, 220]);
    expect(at.offset).toEqual({ x: -110, y: 0 });
    expect(clampOffset({ x: -500, y: -40 }, 1000, 500, at.scale)).toEqual({ x: -220, y: 0 });
    expect(clampOffset({ x: 30, y: 30 }, 1000, 500, at.scale)).toEqual({ x: 0, y: 0 });
    expect(sourceSquare(at.offset, at.scale)).toEqual({ x: 250, y: 0, side: 500 });
    expect(exportSide(at)).toBe(500);

    const two = zoomed(1000, 500, at.offset, 1, 2);
    expect(two.offset.x).toBeCloseTo(-330, 9);
    expect(two.offset.y).toBeCloseTo(-110, 9);
    const square = sourceSquare(two.offset, two.scale);
    expect([square.x, square.y, square.side].map((v) => Math.round(v * 1e9) / 1e9)).toEqual([375, 125, 250]);
    expect(exportSide(two)).toBe(250);

    expect(maxZoom(1000, 500)).toBe(4);
    expect(exportSide(zoomed(1000, 500, at.offset, 1, 4))).toBe(125);
  });

  test('a 4000 by 3000 picture exports 512 by 512 at every zoom up to 4', () => {
    const at = loaded(4000, 3000);
    for (const z of [1, 1.5, 2, 3, 4]) expect(exportSide(zoomed(4000, 3000, at.offset, 1, z))).toBe(512);
  });

  test('a 100 by 100 picture: the slider’s largest step gives a 64 by 64 export', () => {
    expect(maxZoom(100, 100)).toBe(1.5625);
    const top = zoomed(100, 100, loaded(100, 100).offset, 1, 1.56);
    expect(sourceSquare(top.offset, top.scale).side).toBeCloseTo(64.1, 1);
    expect(exportSide(top)).toBe(64);
  });

  test('zooming out again keeps the picture over the whole frame', () => {
    const w = 1000;
    const h = 500;
    const corner = { offset: { x: -660, y: -220 }, scale: coverScale(w, h) * 2 };
    const back = zoomed(w, h, corner.offset, 2, 1);
    expect(back.offset).toEqual({ x: -220, y: 0 });
  });

  test.each([
    [499.5, 500],
    [499.49, 499],
    [64.1, 64],
    [900, 512],
  ])('the export side of a source side of %s is %s', (side, n) => {
    expect(outputSide(side)).toBe(n);
  });
});
