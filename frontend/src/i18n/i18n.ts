// One message table for both editions: each entry is a pair of the Chinese
// and the English text, and the edition's interface language picks one.
// Texts with a value use "{}" placeholders, filled in order.
import { messages, type MessageKey } from "./messages";

export type Locale = "zh" | "en";

let locale: Locale = "en";

export function localeFromEdition(defaultLocale: unknown): Locale {
  return typeof defaultLocale === "string" && defaultLocale.toLowerCase().startsWith("zh") ? "zh" : "en";
}

export function setLocale(next: Locale): void {
  locale = next;
  if (typeof document !== "undefined") document.documentElement.lang = next === "zh" ? "zh-CN" : "en";
}

export function currentLocale(): Locale {
  return locale;
}

export function fill(template: string, values: readonly (string | number)[]): string {
  let index = 0;
  return template.replace(/\{\}/g, (placeholder) => (index < values.length ? String(values[index++]) : placeholder));
}

export function t(key: MessageKey, ...values: (string | number)[]): string {
  const [zh, en] = messages[key];
  return fill(locale === "zh" ? zh : en, values);
}
