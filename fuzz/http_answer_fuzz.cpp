// What the http_request tool shows of an answer's body, on arbitrary bytes:
// never a crash, always UTF-8, and never much more than the answer itself
// (a pretty form only within its cap).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/tools/http_request.hpp"
#include "base/unicode_text.hpp"
#include "harness.hpp"

namespace hr = agent::tools::http_request;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  if (size == 0) return 0;
  static constexpr std::string_view kTypes[] = {"application/json", "text/plain", "application/problem+json", ""};
  std::string_view type = kTypes[data[0] % std::size(kTypes)];
  const bool truncated = (data[0] & 0x80) != 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string text = hr::response_text(body, truncated, type);
  fuzz::expect(unicode_text::is_valid_utf8(text), "an answer shown as invalid UTF-8");
  // Bad bytes become three-byte replacements; a note follows a cut body.
  fuzz::expect(text.size() <= std::max(hr::kMaxPrettyBytes, 3 * body.size() + 64), "an answer shown far larger than it is");
  return 0;
}
