#pragma once
// Interpretation of the configured recognition language ("auto", "zh-CN",
// "en_US", "zh-Hant" ...). Thread-safe.
#include <optional>
#include <string>

namespace asr::language {

// The bare language code for a service hint ("zh" for "zh-CN"); none for
// automatic or anything that does not start with 2 or 3 small letters.
std::optional<std::string> primary_language_code(const std::optional<std::string>& language);

// True for zh-TW, zh-HK, zh-MO and zh-Hant (any case, "_" or "-").
bool prefers_traditional_chinese_output(const std::optional<std::string>& language);

// Converts simplified Chinese to Taiwan traditional when the language asks for
// traditional output; otherwise returns the text unchanged.
std::string apply_chinese_output_variant(std::string text, const std::optional<std::string>& language);

}  // namespace asr::language
