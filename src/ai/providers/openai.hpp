#pragma once
// The responses interface's address the provider "openai" corrects at.
#include <string>
#include <string_view>

namespace ai::providers::openai {

// A base URL, or one that already ends in "/responses" or
// "/chat/completions", turned into the responses URL.
std::string responses_url(std::string_view base);

}  // namespace ai::providers::openai
