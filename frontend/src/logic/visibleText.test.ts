import { describe, expect, test } from "vitest";
import { visibleParts, visiblePlain } from "./visibleText";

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
    ["variation selectors that would hide a word", "?q=weather\uFE00\uFE0F\u{E0100}", "?q=weather[\\ufe00][\\ufe0f][\\u{e0100}]"],
    ["Hangul fillers and the braille blank", "a\u3164b\u115Fc\uFFA0d\u2800e", "a[\\u3164]b[\\u115f]c[\\uffa0]d[\\u2800]e"],
    ["spaces that pass for a space", "rm a\u00A0b\u2009c\u3000d", "rm a[\\xa0]b[\\u2009]c[\\u3000]d"],
    ["invisible operators, the soft hyphen and the grapheme joiner", "x\u2062y\u00ADz\u034F!", "x[\\u2062]y[\\xad]z[\\u034f]!"],
    ["code points with no glyph of their own", "p\uE000q\uFDD0r\u0378s\u{10FFFD}", "p[\\ue000]q[\\ufdd0]r[\\u0378]s[\\u{10fffd}]"],
    ["an emoji's joiner is not itself either", "👨\u200D👩", "👨[\\u200d]👩"],
    ["a lone surrogate", "a\uD800b", "a[\\ud800]b"],
  ])("%s", (_name, text, expected) => {
    expect(drawn(text)).toBe(expected);
  });

  test("a label takes the escapes inline, on one line", () => {
    expect(visiblePlain("Invoice\u202Egpj.exe\nnext")).toBe("Invoice\\u202egpj.exe\\nnext");
  });
});
