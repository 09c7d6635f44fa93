#pragma once
// Regular-expression clean-up of recognised text: the three built-in rules
// every dictation passes, and the user's "pattern => replacement" rules text
// that the settings page tries on a sample. Patterns run on PCRE2 with UTF and
// Unicode classes (\s is any Unicode white space), and every match runs under
// a match, depth and heap limit, so that no rule a user wrote can hang the
// thread that applies it.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace text_normalization {

inline constexpr std::string_view kNoValidRules = "No valid replacement rules found";
inline constexpr std::string_view kEmptyTestText = "Test text cannot be empty";
inline constexpr std::string_view kEmptyRulesText = "Replacement rules cannot be empty";

// One compiled pattern with its replacement. Thread-safe: a rule may be applied
// from several threads at once.
class NormalizationRule {
 public:
  enum class Replacement {
    Literal,   // inserted as it is
    Template,  // "$1", "${1}", "${name}", "$name" insert groups; "$$" a dollar sign
  };

  // The engine's message (with the offset of the fault) when the pattern does
  // not compile. `line` is where a rules text holds the rule (0: built in).
  static Result<NormalizationRule> compile(std::string_view pattern, std::string replacement, Replacement kind,
                                           std::size_t line = 0);

  // Every non-overlapping match replaced, leftmost first; an empty match right
  // after the previous match is skipped. Fails when a limit stopped the match.
  Result<std::string> replace_all(std::string_view text) const;

  const std::string& replacement() const;
  std::size_t line() const;

 private:
  struct Impl;
  explicit NormalizationRule(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

using NormalizationRules = std::vector<NormalizationRule>;

// The built-in rules in order, each replacing all its matches. Never fails: a
// rule that cannot run leaves the text as it was.
std::string apply_builtin_normalization(std::string_view text);

// The rules of a rules text, one "pattern => replacement" per line (blank
// lines and lines starting with "#" skipped); the first bad line fails the
// whole text with its line number.
Result<NormalizationRules> parse_normalization_rules(std::string_view rules_text);

// The rules in order, each over the result of the one before; a rule stopped
// by a limit fails with its line ("Regex error on line {}: ...").
Result<std::string> apply_normalization_rules(const NormalizationRules& rules, std::string_view text);

// The body of "test_text_normalization": the sample as the rules text leaves it.
Result<std::string> test_text_normalization(std::string_view rules_text, std::string_view test_text);

}  // namespace text_normalization
