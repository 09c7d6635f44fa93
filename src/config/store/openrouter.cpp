#include "config/store/openrouter.hpp"

#include "config/text.hpp"

namespace config {

std::string normalize_openrouter_endpoint_base(std::string_view base) {
  std::string_view b = text::trim(base);
  while (b.ends_with('/')) b.remove_suffix(1);
  constexpr std::string_view kSuffix = "/chat/completions";
  if (b.ends_with(kSuffix)) b.remove_suffix(kSuffix.size());
  return std::string(b);
}

Result<std::string> normalize_openrouter_model_path(std::string_view model) {
  std::string_view m = text::trim(model);
  while (m.starts_with('/')) m.remove_prefix(1);
  while (m.ends_with('/')) m.remove_suffix(1);
  if (m.empty()) return fail("Enter an OpenRouter model ID first");
  for (char c : m) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return fail("OpenRouter model ID contains unsupported characters");
  }
  // The id goes into the request path unescaped: a dot segment would move
  // the request to another resource of the service.
  std::string_view rest = m;
  while (true) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") return fail("OpenRouter model ID contains an invalid path segment");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(m);
}

}  // namespace config
