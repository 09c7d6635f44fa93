#pragma once
// Reading the user dictionary text of the memory tree.
#include <string>
#include <string_view>
#include <vector>

namespace memory::parser {

// The terms to hand recognisers as hotwords: plain entries as written, the
// target of a correction rule ("A -> B" gives B), each once, in order.
std::vector<std::string> extract_dictionary_hotwords(std::string_view dictionary);

// Every entry as a Markdown bullet ("- term"), joined by line feeds.
std::string format_dictionary_as_bullets(std::string_view dictionary);

}  // namespace memory::parser
