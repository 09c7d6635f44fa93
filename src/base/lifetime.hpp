#pragma once
// The mark of a parameter that a function's result views (a trimmed text,
// a prefix, the lines of a text): clang then reports a result kept past the
// end of a temporary passed there (-Wdangling, in the suite's clang pass);
// g++ knows no such mark and does not see it.
#include <concepts>
#include <string>

#if defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::lifetimebound)
#define PLINVA_LIFETIMEBOUND [[clang::lifetimebound]]
#endif
#endif
#ifndef PLINVA_LIFETIMEBOUND
#define PLINVA_LIFETIMEBOUND
#endif

namespace lifetime {

// clang 14 follows the mark through a reference only, not through a view
// taken by value: a function that takes a std::string_view also offers a form
// for std::string (a temporary one, from value_or or a call, included), which
// forwards to it, so that the mark holds where the text is owned.
//   std::string_view trim(std::string_view s PLINVA_LIFETIMEBOUND);
//   template <lifetime::OwnedText S>
//   std::string_view trim(const S& s PLINVA_LIFETIMEBOUND) { return trim(std::string_view(s)); }
// A constrained template, so that a call with a literal or a view still
// picks the view's form rather than being ambiguous.
template <class T>
concept OwnedText = std::same_as<T, std::string>;

}  // namespace lifetime
