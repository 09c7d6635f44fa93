#pragma once
// Messages that exist as a (Chinese, English) pair with one "{}" placeholder,
// and the reduction of error texts to a sentence in the interface language.
#include <string>
#include <string_view>

#include "base/edition.hpp"

namespace localized {

// `templ` with its first "{}" replaced by `value`.
inline std::string fill_placeholder(std::string_view templ, std::string_view value) {
  std::string out(templ);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// True when `text` holds a CJK ideograph (U+3400-4DBF, U+4E00-9FFF, U+F900-FAFF).
bool has_cjk(std::string_view text);

// The edition's template with its first "{}" replaced by `value`.
inline std::string format_localized(std::string_view zh, std::string_view en, std::string_view value) {
  return fill_placeholder(edition::text(zh, en), value);
}

// The user text of an error: the trimmed raw text itself unless it carries
// Chinese text, then a sentence chosen by keyword, else the fallback (also for
// a blank text); the Chinese edition keeps the Chinese text itself rather than
// a fallback that is English only. The member-service prefixes "AUTH_EXPIRED:", "MEMBER_ERROR:"
// and "QUOTA_EXCEEDED:" stay in front of the localised rest.
std::string localize_error_message(std::string_view raw, std::string_view fallback);

// The speech recognition form: `localize_error_message` with the fixed
// fallback of a failed recognition.
inline constexpr std::string_view kAsrFailedFallback =
    edition::text("语音识别失败，请重试", "Speech recognition failed. Please try again");
std::string localize_asr_error_message(std::string_view raw);

// A transport or service failure of speech recognition as a short user
// message: Chinese text is localised, a few known transport texts become a
// sentence, anything else passes unchanged.
std::string simplify_asr_error(std::string_view raw);

}  // namespace localized
