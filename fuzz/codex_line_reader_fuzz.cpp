// The local Codex agent's output as the client reads it: bytes cut into lines
// in pieces of any size, each line read as one JSON value within its limits.
// The lines are the input's, whatever the pieces; nothing kept passes the
// line bound; a value read is one the client can write back.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/codex/app_server.hpp"
#include "base/unicode_text.hpp"
#include "harness.hpp"

namespace codex = agent::codex_runtime;

namespace {

// The lines the input holds before its first overlong one, by the rule the
// splitter keeps; `overflow` tells whether such a line came.
std::vector<std::string> lines_of(std::string_view text, std::size_t max_line, bool& overflow) {
  std::vector<std::string> out;
  overflow = false;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    std::string_view line = text.substr(start, nl - start);
    if (line.size() > max_line) {
      overflow = true;
      return out;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
  }
  overflow = text.size() - start > max_line;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  if (size < 2) return 0;
  // The first bytes choose the bound of a line and the pieces' sizes.
  const std::size_t max_line = 1 + data[0] % 96;
  const std::uint8_t pace = data[1];
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  bool expected_overflow = false;
  const auto expected = lines_of(text, max_line, expected_overflow);
  codex::LineSplitter splitter(max_line);
  std::vector<std::string> lines;
  bool fits = true;
  for (std::size_t at = 0, k = 0; at < text.size() && fits; ++k) {
    const std::size_t piece = 1 + ((pace + k * 37) % 23);
    fits = splitter.feed(text.substr(at, piece), lines);
    fuzz::expect(splitter.unfinished() <= max_line, "an unfinished line kept past its bound");
    at += piece;
  }
  fuzz::expect(fits == !expected_overflow, "an overflow where there is none, or none where there is one");
  fuzz::expect(lines == expected, "lines other than the input's");

  // The whole input as one line, as the client reads it.
  if (auto value = codex::parse_rpc_line(text)) {
    fuzz::expect(unicode_text::is_valid_utf8(text), "a line that is not UTF-8 was read");
    std::string written;
    try {
      written = value->dump();
    } catch (const nlohmann::json::exception&) {
      fuzz::broken("a value read cannot be written back");
    }
    fuzz::expect(codex::parse_rpc_line(written).has_value(), "a value written back does not read again");
  } else {
    fuzz::expect(!value.error().empty(), "a refusal without a reason");
  }
  return 0;
}
