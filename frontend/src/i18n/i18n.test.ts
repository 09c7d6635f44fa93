import { describe, expect, test } from "vitest";
import { fill, localeFromEdition, setLocale, t } from "./i18n";
import { messages } from "./messages";

describe("messages", () => {
  test("every message has both texts, with the same number of placeholders", () => {
    for (const [key, [zh, en]] of Object.entries(messages)) {
      expect(zh.trim(), key).not.toBe("");
      expect(en.trim(), key).not.toBe("");
      expect(zh.split("{}").length, key).toBe(en.split("{}").length);
    }
  });

  test("the edition's locale picks the language", () => {
    expect(localeFromEdition("zh-CN")).toBe("zh");
    expect(localeFromEdition("en")).toBe("en");
    expect(localeFromEdition(undefined)).toBe("en");
    setLocale("zh");
    expect(t("common.saveFailed", "磁盘已满")).toBe("保存失败：磁盘已满");
    setLocale("en");
    expect(t("common.saveFailed", "disk full")).toBe("Could not save: disk full");
  });

  test("placeholders are filled in order; missing values leave the placeholder", () => {
    expect(fill("{} of {}", [1, 2])).toBe("1 of 2");
    expect(fill("{} of {}", ["a"])).toBe("a of {}");
    expect(fill("{} literally", ["{}"])).toBe("{} literally");
  });
});
