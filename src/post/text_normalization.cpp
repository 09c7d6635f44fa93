#include "post/text_normalization.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/core.h>
#include <pcre2.h>

#include <array>
#include <cctype>
#include <charconv>

#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"

using localized::format_localized;

namespace text_normalization {

namespace {

// A dictation is a few thousand characters; these bound one match attempt far
// above what a sensible rule needs and far below what a runaway one would take.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;
constexpr std::uint32_t kHeapLimitKib = 64 * 1024;

struct BuiltinRule {
  std::string_view pattern;
  std::string_view replacement;
};
constexpr std::array<BuiltinRule, 3> kBuiltinRules = {{
    {R"([Cc]loud\s+[Cc]ode)", "Claude Code"},
    {R"([Oo]pen\s+[Cc]loud)", "Openclaw"},
    {"\xE7\x82\xB9\\s*[Mm][Dd]", ".md"},  // "点" then md
}};

constexpr std::string_view kSeparator = "=>";

std::size_t char_count(std::string_view text) { return unicode_text::decode_utf8(text).size(); }

std::string engine_message(int code) {
  std::array<PCRE2_UCHAR, 256> buffer{};
  if (pcre2_get_error_message(code, buffer.data(), buffer.size()) < 0) return fmt::format("error {}", code);
  return reinterpret_cast<const char*>(buffer.data());
}

// The byte length of the UTF-8 character that starts at `at` (1 past the end).
std::size_t char_length_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 1;
  auto lead = static_cast<unsigned char>(text[at]);
  std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(n, text.size() - at);
}

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

}  // namespace

struct NormalizationRule::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  std::string replacement;
  Replacement kind = Replacement::Literal;
  std::size_t line = 0;

  ~Impl() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }

  // The text of capture group `name` (a number or a group name) of the match.
  std::string_view group(std::string_view subject, const PCRE2_SIZE* ovector, std::uint32_t pairs,
                         std::string_view name) const {
    std::uint32_t number = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (ec != std::errc() || end != name.data() + name.size()) {
      int found = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(std::string(name).c_str()));
      if (found < 0) return {};
      number = static_cast<std::uint32_t>(found);
    }
    if (number >= pairs || ovector[2 * number] == PCRE2_UNSET) return {};
    return subject.substr(ovector[2 * number], ovector[2 * number + 1] - ovector[2 * number]);
  }

  // The replacement of one match, with its group references expanded.
  void expand(std::string& out, std::string_view subject, const PCRE2_SIZE* ovector, std::uint32_t pairs) const {
    if (kind == Replacement::Literal) {
      out += replacement;
      return;
    }
    std::string_view r = replacement;
    std::size_t i = 0;
    while (i < r.size()) {
      if (r[i] != '$') {
        out += r[i++];
        continue;
      }
      if (i + 1 < r.size() && r[i + 1] == '$') {
        out += '$';
        i += 2;
        continue;
      }
      std::string_view name;
      std::size_t next = i + 1;
      if (i + 1 < r.size() && r[i + 1] == '{') {
        auto close = r.find('}', i + 2);
        if (close == std::string_view::npos) {
          out += '$';
          ++i;
          continue;
        }
        name = r.substr(i + 2, close - i - 2);
        next = close + 1;
      } else {
        while (next < r.size() && is_name_char(r[next])) ++next;
        name = r.substr(i + 1, next - i - 1);
        if (name.empty()) {
          out += '$';
          ++i;
          continue;
        }
      }
      out += group(subject, ovector, pairs, name);
      i = next;
    }
  }
};

NormalizationRule::NormalizationRule(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

const std::string& NormalizationRule::replacement() const { return impl_->replacement; }
std::size_t NormalizationRule::line() const { return impl_->line; }

Result<NormalizationRule> NormalizationRule::compile(std::string_view pattern, std::string replacement,
                                                     Replacement kind, std::size_t line) {
  auto impl = std::make_shared<Impl>();
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                             &error, &offset, nullptr);
  if (impl->code == nullptr) return fail(fmt::format("{} at offset {}", engine_message(error), offset));
  // Without JIT support the interpreter runs the same pattern, only slower.
  (void)pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE);
  impl->context = pcre2_match_context_create(nullptr);
  if (impl->context == nullptr) return fail("out of memory");
  pcre2_set_match_limit(impl->context, kMatchLimit);
  pcre2_set_depth_limit(impl->context, kDepthLimit);
  pcre2_set_heap_limit(impl->context, kHeapLimitKib);
  impl->replacement = std::move(replacement);
  impl->kind = kind;
  impl->line = line;
  return NormalizationRule(std::move(impl));
}

Result<std::string> NormalizationRule::replace_all(std::string_view raw) const {
  // Matching runs on valid UTF-8 only; what arrives is recognised text, so a
  // replacement character is the most that this can change.
  const std::string subject = unicode_text::is_valid_utf8(raw) ? std::string(raw) : unicode_text::sanitize_utf8(raw);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(impl_->code, nullptr), &pcre2_match_data_free);
  if (!data) return fail("out of memory");
  const std::uint32_t pairs = pcre2_get_ovector_count(data.get());

  std::string out;
  std::size_t copied = 0;
  std::size_t start = 0;
  std::optional<std::size_t> last_end;
  while (start <= subject.size()) {
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                         PCRE2_NO_UTF_CHECK, data.get(), impl_->context);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return fail(engine_message(rc));
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    const std::size_t begin = ov[0];
    const std::size_t end = ov[1];
    if (begin == end && last_end == end) {
      // An empty match where the last one ended: try one character further.
      start = end + char_length_at(subject, end);
      continue;
    }
    out.append(subject, copied, begin - copied);
    impl_->expand(out, subject, ov, pairs);
    copied = end;
    last_end = end;
    start = end > begin ? end : end + char_length_at(subject, end);
  }
  out.append(subject, std::min(copied, subject.size()), std::string::npos);
  return out;
}

std::string apply_builtin_normalization(std::string_view text) {
  static const NormalizationRules kRules = [] {
    NormalizationRules rules;
    for (const auto& rule : kBuiltinRules) {
      auto compiled =
          NormalizationRule::compile(rule.pattern, std::string(rule.replacement), NormalizationRule::Replacement::Literal);
      if (!compiled) {
        logging::error("[TextNorm] Failed to compile built-in rule '{}': {}", rule.pattern, compiled.error());
        continue;
      }
      rules.push_back(std::move(*compiled));
    }
    return rules;
  }();

  std::string current(text);
  std::size_t applied = 0;
  for (const auto& rule : kRules) {
    auto replaced = rule.replace_all(current);
    if (!replaced || *replaced == current) continue;
    ++applied;
    current = std::move(*replaced);
  }
  if (applied > 0) {
    logging::info("[TextNorm] Built-in: applied {} rule(s), {} -> {} chars", applied, char_count(text),
                  char_count(current));
  }
  return current;
}

namespace {

// The escapes a replacement may hold: \\ \n \r \t \s; any other backslash stays.
std::string unescape_replacement(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[i + 1]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 's': out += ' '; break;
      default:
        out += '\\';
        out += text[i + 1];
        break;
    }
    ++i;
  }
  return out;
}

std::string regex_error(std::size_t line, std::string_view engine_error) {
  return format_localized("第 {} 行正则表达式错误", "Regex error on line {}", std::to_string(line)) + ": " +
         std::string(engine_error);
}

}  // namespace

Result<NormalizationRules> parse_normalization_rules(std::string_view rules_text) {
  NormalizationRules rules;
  std::size_t line_number = 0;
  std::size_t at = 0;
  while (at < rules_text.size()) {
    std::size_t newline = rules_text.find('\n', at);
    std::string_view line = rules_text.substr(at, newline == std::string_view::npos ? std::string_view::npos
                                                                                    : newline - at);
    at = newline == std::string_view::npos ? rules_text.size() : newline + 1;
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    ++line_number;

    std::string_view trimmed = unicode_text::trim(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    auto split = trimmed.find(kSeparator);
    if (split == std::string_view::npos) {
      return fail(format_localized("第 {} 行格式错误，应为: pattern => replacement",
                                   "Invalid format on line {}. Expected: pattern => replacement",
                                   std::to_string(line_number)));
    }
    std::string_view pattern = unicode_text::trim(trimmed.substr(0, split));
    std::string replacement = unescape_replacement(unicode_text::trim(trimmed.substr(split + kSeparator.size())));
    auto rule = NormalizationRule::compile(pattern, std::move(replacement), NormalizationRule::Replacement::Template,
                                           line_number);
    if (!rule) return fail(regex_error(line_number, rule.error()));
    rules.push_back(std::move(*rule));
  }
  if (rules.empty()) return fail(std::string(kNoValidRules));
  return rules;
}

Result<std::string> apply_normalization_rules(const NormalizationRules& rules, std::string_view text) {
  std::string current(text);
  for (const auto& rule : rules) {
    auto replaced = rule.replace_all(current);
    if (!replaced) return fail(regex_error(rule.line(), replaced.error()));
    current = std::move(*replaced);
  }
  return current;
}

Result<std::string> test_text_normalization(std::string_view rules_text, std::string_view test_text) {
  if (unicode_text::trim(test_text).empty()) return fail(std::string(kEmptyTestText));
  if (unicode_text::trim(rules_text).empty()) return fail(std::string(kEmptyRulesText));
  auto rules = parse_normalization_rules(rules_text);
  if (!rules) return fail(rules.error());
  return apply_normalization_rules(*rules, test_text);
}

}  // namespace text_normalization
