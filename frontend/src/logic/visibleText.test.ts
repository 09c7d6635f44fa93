import { describe, expect, test } from "vitest";
import { visibleParts } from "./visibleText";

// What the card draws: plain text as it is, marked escapes for what would act.
const drawn = (text: string) => visibleParts(text).map((p) => (p.escaped ? `[${p.text}]` : p.text)).join("");

describe("a question's subject as the card draws it", () => {
  test.each([
    ["plain text stays as it is", "curl -s https://example.com/a?b=1", "curl -s https://example.com/a?b=1"],
    ["a carriage return that would hide what came before", "ls ~\rrm -rf ~", "ls ~[\\r]rm -rf ~"],
    ["an escape sequence that would recolour or move the text", "echo \u001b[2Jhi", "echo [\\x1b][2Jhi"],
    ["a right-to-left override that would reorder the name", "report\u202Efdp.exe", "report[\\u202e]fdp.exe"],
    ["isolates, zero-width and byte-order marks", "a\u2066b\u200Bc\uFEFF", "a[\\u2066]b[\\u200b]c[\\ufeff]"],
    ["tag characters that smuggle text", "ok\u{E0041}\u{E0042}", "ok[\\u{e0041}][\\u{e0042}]"],
    ["tabs, deletes and other controls", "a\tb\u007fc\u0000", "a[\\t]b[\\x7f]c[\\x00]"],
    ["a line feed is marked and still breaks the line", "one\ntwo", "one[\\n]\ntwo"],
    ["text of other scripts is not escaped", "打开 https://例子.测试/路径", "打开 https://例子.测试/路径"],
  ])("%s", (_name, text, expected) => {
    expect(drawn(text)).toBe(expected);
  });
});
