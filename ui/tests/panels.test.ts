import { test } from 'node:test';
import assert from 'node:assert/strict';
import { panelWidth } from '../src/panels';

test('saved panel sizes are kept within what the panel can take', () => {
  const cases: [Parameters<typeof panelWidth>[0], unknown, number | undefined][] = [
    ['sidebar', 272, 272],
    ['sidebar', 10, 180],
    ['sidebar', 4294967295, 600],
    ['detail', 0, 260],
    ['detail', 400, 400],
    ['detail', 300.5, undefined],
    ['detail', '400', undefined],
    ['sidebar', undefined, undefined],
    ['sidebar', Number.NaN, undefined],
  ];
  for (const [name, size, expected] of cases) assert.equal(panelWidth(name, size), expected, `${name} ${String(size)}`);
});
