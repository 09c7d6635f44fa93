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

  // Names of services and fields that the Chinese edition writes as they are.
  const SAME_IN_BOTH = new Set(["field.appId", "field.accessToken", "choice.token_plan"]);
  const CJK = /[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]/;

  test("every text, error texts included, is in its edition's language", () => {
    for (const [key, [zh, en]] of Object.entries(messages)) {
      if (!SAME_IN_BOTH.has(key)) expect(zh, key).toMatch(CJK);
      expect(en, key).not.toMatch(CJK);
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
