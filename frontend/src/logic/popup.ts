// Where a drop-down list goes and which of its items a typed letter reaches.
// Kept apart from the control so that the choice can be checked without a
// browser.

// Space kept free between the list and the window's edge, and between the
// list and the control it belongs to.
export const EDGE = 8;
export const GAP = 4;

export interface Placement {
  // The list hangs above the control (its bottom edge at `bottom` from the
  // window's bottom) or below it (its top edge at `top`).
  above: boolean;
  top: number;
  bottom: number;
  // At most this tall; a longer list scrolls inside.
  maxHeight: number;
}

// Below the control when the whole list fits there; otherwise on the side
// with more room, as tall as that room allows. The list never covers the
// control, so the user still sees what they are changing.
export function placeList(anchor: { top: number; bottom: number }, listHeight: number, viewportHeight: number): Placement {
  const below = Math.max(0, viewportHeight - anchor.bottom - GAP - EDGE);
  const above = Math.max(0, anchor.top - GAP - EDGE);
  const up = listHeight > below && above > below;
  return {
    above: up,
    top: anchor.bottom + GAP,
    bottom: viewportHeight - anchor.top + GAP,
    maxHeight: Math.min(listHeight, up ? above : below),
  };
}

// The next item after `from` whose label starts with `letter`, going round
// from the top; `from` itself when none does. Pressing the same letter again
// steps through the items that share it.
export function nextByLetter(labels: readonly string[], from: number, letter: string): number {
  const wanted = letter.toLocaleLowerCase();
  if (wanted.trim() === "") return from;
  for (let step = 1; step <= labels.length; step++) {
    const i = (from + step + labels.length) % labels.length;
    if (labels[i].trimStart().toLocaleLowerCase().startsWith(wanted)) return i;
  }
  return from;
}
