#include "net/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

#include "base/unicode_text.hpp"

namespace net {

struct Pattern::Impl {
  pcre2_code* code = nullptr;
};

Pattern::Pattern(std::string_view expression) : impl_(std::make_unique<Impl>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(), PCRE2_UTF, &error,
                              &offset, nullptr);
  if (impl_->code == nullptr) {
    std::fprintf(stderr, "invalid built-in expression at %zu: %.*s\n", static_cast<std::size_t>(offset),
                 static_cast<int>(expression.size()), expression.data());
    std::abort();
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

Pattern::~Pattern() { pcre2_code_free(impl_->code); }

std::string Pattern::replace_all(std::string_view raw, std::string_view replacement) const {
  // Invalid UTF-8 would make the match fail and leave the text uncleaned.
  const std::string text = unicode_text::sanitize_utf8(raw);
  std::string out(text.size() + 64, '\0');
  for (int round = 0; round < 2; ++round) {
    PCRE2_SIZE length = out.size();
    int rc = pcre2_substitute(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK,
                              nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc >= 0) {
      out.resize(length);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) break;
    out.assign(length, '\0');  // the needed size, told by the first round
  }
  return text;
}

bool Pattern::matches(std::string_view raw) const {
  const std::string text = unicode_text::sanitize_utf8(raw);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_NO_UTF_CHECK,
                       data, nullptr);
  pcre2_match_data_free(data);
  return rc >= 0;
}

}  // namespace net
