#pragma once
// A compiled PCRE2 expression shared by all threads: the network layer's
// error and log texts are cleaned with a few of them.
#include <memory>
#include <string>
#include <string_view>

namespace net {

// Thread-safe after construction.
class Pattern {
 public:
  // An expression that does not compile stops the process: every pattern is a
  // constant of the program.
  explicit Pattern(std::string_view expression);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Every match replaced by `replacement` ("$1" names a group).
  std::string replace_all(std::string_view text, std::string_view replacement) const;
  bool matches(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
