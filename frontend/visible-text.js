// What a question card shows of a command, a path or an address: the text as
// it is, with every character that would act rather than show (controls such
// as CR and ESC, bidirectional overrides such as U+202E, invisible marks, the
// tag characters) turned into a visible escape, so that nothing is hidden,
// reordered or drawn over. A line feed shows as "\n" and still breaks the line.
//
// PlinvaVisibleText.parts(text) -> [{ text, escaped }], in order; escaped parts
// are drawn marked. Shared by the overlay's card and the chat page's.
(function (root) {
  "use strict";
  if (root.PlinvaVisibleText) return;

  const NAMED = { 0x09: "\\t", 0x0a: "\\n", 0x0d: "\\r", 0x1b: "\\x1b" };

  function acts(code) {
    return (
      code < 0x20 ||
      (code >= 0x7f && code <= 0x9f) ||
      code === 0x00ad ||
      code === 0x061c ||
      code === 0x180e ||
      (code >= 0x200b && code <= 0x200f) ||
      (code >= 0x2028 && code <= 0x202e) ||
      (code >= 0x2060 && code <= 0x206f) ||
      code === 0xfeff ||
      (code >= 0xfff9 && code <= 0xfffb) ||
      (code >= 0xe0000 && code <= 0xe007f)
    );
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

  function parts(text) {
    const out = [];
    let plain = "";
    for (const ch of String(text)) {
      const code = ch.codePointAt(0);
      if (!acts(code)) {
        plain += ch;
        continue;
      }
      if (plain) out.push({ text: plain, escaped: false });
      plain = code === 0x0a ? "\n" : "";
      out.push({ text: escape(code), escaped: true });
    }
    if (plain) out.push({ text: plain, escaped: false });
    return out;
  }

  // Fills `element` with the parts as text nodes and marked spans; nothing
  // of the text is ever read as markup.
  function render(element, text) {
    element.textContent = "";
    for (const part of parts(text)) {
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

  root.PlinvaVisibleText = { parts: parts, render: render };
})(typeof window !== "undefined" ? window : globalThis);
