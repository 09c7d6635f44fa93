#include "asr/language.hpp"

#include <opencc/opencc.h>

#include <array>
#include <string_view>

#include "asr/text_util.hpp"
#include "base/logging.hpp"
#include "rt/mutex.hpp"

namespace asr::language {

namespace {

std::string normalise(const std::string& language) {
  std::string out(text_util::trim(language));
  for (auto& c : out) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One converter for the process, built on first use.
class TraditionalConverter {
 public:
  TraditionalConverter() {
    handle_ = opencc_open("s2tw.json");
    if (handle_ == reinterpret_cast<opencc_t>(-1)) {
      logging::warn("[ASR] Chinese converter unavailable: {}", opencc_error());
      handle_ = nullptr;
    }
  }
  ~TraditionalConverter() {
    if (handle_ != nullptr) opencc_close(handle_);
  }
  std::string convert(const std::string& text) {
    if (handle_ == nullptr || text.empty()) return text;
    // The converter reads and answers C strings, so a NUL inside the text
    // would end it there: each piece between NULs is converted on its own.
    std::string result;
    result.reserve(text.size());
    std::string_view rest(text);
    while (true) {
      auto nul = rest.find('\0');
      result += convert_piece(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      result += '\0';
      rest.remove_prefix(nul + 1);
    }
    return result;
  }

 private:
  std::string convert_piece(std::string_view piece) {
    if (piece.empty()) return {};
    // The converter keeps state per call; calls are serialised to stay safe.
    rt::MutexLock lock(mutex_);
    char* out = opencc_convert_utf8(handle_, piece.data(), piece.size());
    if (out == nullptr) return std::string(piece);
    std::string result(out);
    opencc_convert_utf8_free(out);
    return result;
  }

  opencc_t handle_ = nullptr;
  rt::Mutex mutex_;
};

TraditionalConverter& converter() {
  static TraditionalConverter instance;
  return instance;
}

}  // namespace

std::optional<std::string> primary_language_code(const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  std::string norm = normalise(*language);
  if (norm.empty() || norm == "auto") return std::nullopt;
  std::string head = norm.substr(0, norm.find('-'));
  if (head.size() < 2 || head.size() > 3) return std::nullopt;
  for (char c : head) {
    if (c < 'a' || c > 'z') return std::nullopt;
  }
  return head;
}

bool prefers_traditional_chinese_output(const std::optional<std::string>& language) {
  if (!language) return false;
  static constexpr std::array<std::string_view, 4> kTraditional{"zh-tw", "zh-hk", "zh-mo", "zh-hant"};
  std::string norm = normalise(*language);
  for (auto t : kTraditional) {
    if (norm == t) return true;
  }
  return false;
}

std::string apply_chinese_output_variant(std::string text, const std::optional<std::string>& language) {
  if (!prefers_traditional_chinese_output(language)) return text;
  return converter().convert(text);
}

}  // namespace asr::language
