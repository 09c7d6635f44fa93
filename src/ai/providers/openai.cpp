#include "ai/providers/openai.hpp"

#include "net/model_family.hpp"

namespace ai::providers::openai {

std::string responses_url(std::string_view base) { return net::responses_url(base); }

}  // namespace ai::providers::openai
