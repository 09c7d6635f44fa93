// What a card, a heading or a list shows of a text the program did not write
// (a command, a path, an address, a note's or a tool call's title): the text
// as it is, with every character that does not draw as itself turned into a
// visible escape, so that nothing is hidden, reordered or drawn over. Those
// are the characters that draw as nothing or act instead (controls such as
// CR and ESC, format characters such as U+202E and the zero-width ones,
// default-ignorable ones such as variation selectors, Hangul fillers and the
// tag characters), the braille blank, spaces other than U+0020 (they pass
// for one), and code points with no glyph of their own (private use,
// unassigned, noncharacters, lone surrogates). The core's counterpart is
// src/base/visible_text. A line feed shows as "\n" and still breaks the line.
//
// PlinvaVisibleText.parts(text, layout) -> [{ text, escaped }], in order;
// escaped parts are drawn marked; render(element, text, layout) draws them. PlinvaVisibleText.plain(text): the same as one string, for
// a place that takes no markup (a label). Shared by every window's pages.
(function (root) {
  "use strict";
  if (root.PlinvaVisibleText) return;

  const NAMED = { 0x09: "\\t", 0x0a: "\\n", 0x0d: "\\r", 0x1b: "\\x1b" };
  const HIDDEN =
    /^(?:[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Co}\p{Cn}\p{Cs}\p{Default_Ignorable_Code_Point}\p{Noncharacter_Code_Point}\u2800]|(?! )\p{Zs})$/u;

  function drawsAsItself(ch) {
    return !HIDDEN.test(ch);
  }

  function hex(code, width) {
    return code.toString(16).padStart(width, "0");
  }

  function escape(code) {
    if (NAMED[code]) return NAMED[code];
    if (code < 0x100) return "\\x" + hex(code, 2);
    if (code <= 0xffff) return "\\u" + hex(code, 4);
    return "\\u{" + hex(code, 5) + "}";
  }

  // `layout`: tabs and line feeds are the text's own layout (a preview of a
  // tool's output) and stay as they are.
  function parts(text, layout) {
    const out = [];
    let plain = "";
    for (const ch of String(text)) {
      if (drawsAsItself(ch) || (layout && (ch === "\n" || ch === "\t"))) {
        plain += ch;
        continue;
      }
      const code = ch.codePointAt(0);
      if (plain) out.push({ text: plain, escaped: false });
      plain = code === 0x0a ? "\n" : "";
      out.push({ text: escape(code), escaped: true });
    }
    if (plain) out.push({ text: plain, escaped: false });
    return out;
  }

  // One line of text: escapes inline, a line feed only as "\n".
  function plainText(text) {
    return parts(text)
      .map(function (part) {
        return part.escaped ? part.text : part.text.replace(/\n/g, "");
      })
      .join("");
  }

  // Fills `element` with the parts as text nodes and marked spans; nothing
  // of the text is ever read as markup.
  function render(element, text, layout) {
    element.textContent = "";
    for (const part of parts(text, layout)) {
      if (!part.escaped) {
        element.append(document.createTextNode(part.text));
        continue;
      }
      const mark = document.createElement("span");
      mark.className = "escaped";
      mark.textContent = part.text;
      element.append(mark);
    }
  }

  root.PlinvaVisibleText = { parts: parts, plain: plainText, render: render, drawsAsItself: drawsAsItself };
})(typeof window !== "undefined" ? window : globalThis);
