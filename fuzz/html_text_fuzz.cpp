// The readable text of a web page on arbitrary bytes, as read_file makes it:
// the page decoded by its charset, its tree's text, and the tag stripper that
// stands in when the parse gives nothing. None may crash or hang, and text
// that comes in as UTF-8 goes out as UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/tools/read_file.hpp"
#include "base/unicode_text.hpp"
#include "harness.hpp"

namespace rf = agent::tools::read_file;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  if (size == 0) return 0;
  static constexpr std::string_view kTypes[] = {"text/html", "text/html; charset=utf-8",
                                                "text/html; charset=iso-8859-1", "text/html; charset=gbk",
                                                "text/html; charset=\"utf-16le\"", "text/html; charset=nonsense"};
  std::string_view type = kTypes[data[0] % std::size(kTypes)];
  std::string_view page(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string text = rf::decode_page_text(page, type);
  fuzz::expect(unicode_text::is_valid_utf8(text), "a decoded page is not UTF-8");
  fuzz::expect(unicode_text::is_valid_utf8(rf::extract_readable_content(text)), "a page's text is not UTF-8");
  fuzz::expect(unicode_text::is_valid_utf8(rf::strip_html_tags(text)), "a page without tags is not UTF-8");
  // The parse given up at once stands in with the page without tags.
  std::stop_source stopped;
  stopped.request_stop();
  fuzz::expect(rf::extract_readable_content(text, stopped.get_token()) == rf::strip_html_tags(text),
               "a stopped parse gives something other than the page without tags");
  return 0;
}
