// Dictionary entries as "get_user_dictionary" answers them and
// "save_user_dictionary" takes them.
import type { MessageKey } from "../i18n/messages";

export interface DictionaryEntry {
  id: string;
  term: string;
  replacement?: string;
  note?: string;
}

export function normaliseEntries(list: unknown): DictionaryEntry[] {
  if (!Array.isArray(list)) return [];
  return list.filter((e): e is DictionaryEntry => !!e && typeof e.id === "string" && typeof e.term === "string");
}

// Why `term` cannot be added, or null. Terms compare without case and
// surrounding blanks, as a user reads them.
export function entryProblem(list: readonly DictionaryEntry[], term: string): MessageKey | null {
  const wanted = term.trim().toLowerCase();
  if (!wanted) return "dictionary.termRequired";
  if (list.some((e) => e.term.trim().toLowerCase() === wanted)) return "dictionary.duplicate";
  return null;
}

export function addEntry(
  list: readonly DictionaryEntry[],
  term: string,
  replacement: string,
  makeId: () => string = () => crypto.randomUUID(),
): DictionaryEntry[] {
  const entry: DictionaryEntry = { id: makeId(), term: term.trim() };
  if (replacement.trim()) entry.replacement = replacement.trim();
  return [...list, entry];
}
