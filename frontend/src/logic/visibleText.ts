// The question cards' drawing of a command, path or address, shared with the
// plain pages (visible-text.js): characters that would act are escaped.
import "../../visible-text.js";

export interface VisiblePart {
  text: string;
  escaped: boolean;
}

interface VisibleTextApi {
  parts(text: string): VisiblePart[];
}

export function visibleParts(text: string): VisiblePart[] {
  return (globalThis as unknown as { PlinvaVisibleText: VisibleTextApi }).PlinvaVisibleText.parts(text);
}
