#include "asr/language.hpp"

#include <dlfcn.h>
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

// The converter's library (with its dictionary library and the C++ runtime
// it brings) is opened by the first conversion: linked at load, every start
// paid for it, and most runs never convert.
constexpr const char* kConverterLibrary = "libopencc.so.1.1";

// One converter for the process, built on first use.
class TraditionalConverter {
 public:
  TraditionalConverter() {
    void* library = ::dlopen(kConverterLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) {
      const char* why = ::dlerror();
      logging::warn("[ASR] Chinese converter unavailable: {}", why ? why : kConverterLibrary);
      return;
    }
    bool found = true;
    auto find = [&found, library](const char* name, auto& slot) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(library, name));
      found = found && slot != nullptr;
    };
    find("opencc_open", open_);
    find("opencc_close", close_);
    find("opencc_error", error_);
    find("opencc_convert_utf8", convert_);
    find("opencc_convert_utf8_free", free_);
    if (!found) {
      logging::warn("[ASR] Chinese converter unavailable: {} lacks a function it needs", kConverterLibrary);
      return;
    }
    handle_ = open_("s2tw.json");
    if (handle_ == reinterpret_cast<opencc_t>(-1)) {
      logging::warn("[ASR] Chinese converter unavailable: {}", error_());
      handle_ = nullptr;
    }
  }
  ~TraditionalConverter() {
    if (handle_ != nullptr) close_(handle_);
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
    char* out = convert_(handle_, piece.data(), piece.size());
    if (out == nullptr) return std::string(piece);
    std::string result(out);
    free_(out);
    return result;
  }

  decltype(&opencc_open) open_ = nullptr;
  decltype(&opencc_close) close_ = nullptr;
  decltype(&opencc_error) error_ = nullptr;
  decltype(&opencc_convert_utf8) convert_ = nullptr;
  decltype(&opencc_convert_utf8_free) free_ = nullptr;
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
