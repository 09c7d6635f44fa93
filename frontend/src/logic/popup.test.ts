import { describe, expect, test } from "vitest";
import { EDGE, GAP, nextByLetter, placeList } from "./popup";

describe("a drop-down list in a 768-pixel-high window", () => {
  const H = 768;
  // A control 32 px high at `top`, a list `list` px high.
  test.each([
    { name: "fits below", top: 100, list: 300, above: false, maxHeight: 300 },
    { name: "no room below: flips up whole", top: 700, list: 300, above: true, maxHeight: 300 },
    { name: "fits on neither side: the larger one, cut to its room", top: 300, list: 600, above: false, maxHeight: H - 332 - GAP - EDGE },
    { name: "fits on neither side, more room above", top: 500, list: 600, above: true, maxHeight: 500 - GAP - EDGE },
    { name: "fits exactly below", top: 100, list: H - 132 - GAP - EDGE, above: false, maxHeight: H - 132 - GAP - EDGE },
  ])("$name", ({ top, list, above, maxHeight }) => {
    const at = placeList({ top, bottom: top + 32 }, list, H);
    expect({ above: at.above, maxHeight: at.maxHeight }).toEqual({ above, maxHeight });
    // Wherever it goes, it stays in the window and off the control.
    const [from, to] = at.above ? [H - at.bottom - at.maxHeight, H - at.bottom] : [at.top, at.top + at.maxHeight];
    expect(from).toBeGreaterThanOrEqual(0);
    expect(to).toBeLessThanOrEqual(H);
    expect(at.above ? to <= top : from >= top + 32).toBe(true);
  });
});

describe("type-ahead", () => {
  const labels = ["Choose a provider", "DeepSeek", "OpenAI", "OpenRouter", "Ollama", "智谱"];
  test.each([
    { from: 0, key: "o", to: 2 },
    { from: 2, key: "O", to: 3 },
    { from: 4, key: "o", to: 2 },
    { from: 3, key: "c", to: 0 },
    { from: 1, key: "智", to: 5 },
    { from: 1, key: "x", to: 1 },
    { from: 1, key: " ", to: 1 },
  ])("from $from, $key reaches $to", ({ from, key, to }) => {
    expect(nextByLetter(labels, from, key)).toBe(to);
  });
});
