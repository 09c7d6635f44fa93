#include "platform/candidate_window.hpp"

#include <array>
#include <string>

namespace platform::candidate_window {

namespace {

constexpr std::array<std::string_view, 18> kKeywords = {
    "textinput", "inputmethod", "candidate", "pinyin", "doubao", "wetype", "sogou", "qqinput",
    "baidu",     "输入法",      "候选",      "拼音",   "豆包",   "微信输入法", "搜狗", "百度输入",
    // The input-method frameworks of Linux desktops name their pop-ups' owners so.
    "ibus",      "fcitx",
};
constexpr double kMinSide = 8;
constexpr double kMaxWidth = 1200;
constexpr double kMaxHeight = 360;
constexpr double kMinAlpha = 0.01;

// The keywords are ASCII or caseless CJK, so ASCII folding decides every match.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool text_contains_input_method_keyword(std::optional<std::string_view> text) {
  if (!text || text->empty()) return false;
  const std::string lower = ascii_lower(*text);
  for (auto keyword : kKeywords) {
    if (lower.find(ascii_lower(keyword)) != std::string::npos) return true;
  }
  return false;
}

bool input_method_candidate_window_visible(WindowList& windows) {
  auto list = windows.on_screen_windows();
  if (!list) return false;
  for (const auto& w : *list) {
    if (w.is_onscreen && !*w.is_onscreen) continue;
    if (w.alpha && !(*w.alpha > kMinAlpha)) continue;
    if (!w.bounds) continue;
    if (w.bounds->width < kMinSide || w.bounds->width > kMaxWidth) continue;
    if (w.bounds->height < kMinSide || w.bounds->height > kMaxHeight) continue;
    if (text_contains_input_method_keyword(w.owner_name) || text_contains_input_method_keyword(w.window_name)) {
      return true;
    }
  }
  return false;
}

}  // namespace platform::candidate_window
