// What a card, a heading or a list draws of a text the program did not write,
// shared with the plain pages (visible-text.js): every character that does
// not draw as itself is escaped.
import "../../visible-text.js";

export interface VisiblePart {
  text: string;
  escaped: boolean;
}

interface VisibleTextApi {
  parts(text: string): VisiblePart[];
  plain(text: string): string;
}

const api = () => (globalThis as unknown as { PlinvaVisibleText: VisibleTextApi }).PlinvaVisibleText;

export function visibleParts(text: string): VisiblePart[] {
  return api().parts(text);
}

// The same as one line, for a place that takes no markup (a label, a
// dialog's text): escapes inline, unmarked.
export function visiblePlain(text: string): string {
  return api().plain(text);
}
