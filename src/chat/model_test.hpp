#pragma once
// The settings page's test of the voice assistant's model: the provider,
// model, key and endpoint as entered in the form (not as saved), the
// assistant's own system prompt, one non-streaming request and a report of
// the answer, its time and its tokens, or one error text.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/ai_correction.hpp"
#include "config/app_config.hpp"
#include "config/llm_catalog.hpp"
#include "config/skills/skills.hpp"
#include "net/ai_chat.hpp"

namespace rt {
class Clock;
}

namespace chat::model_test {

struct ChatReply {
  std::string text;
  ai_chat::TokenCounts tokens;
};

// Where the test's request goes (the one endpoint value the settings give),
// and what it asks.
struct ChatRequest : config::llm_catalog::ModelEndpoint {
  std::string system_prompt;
  std::string context;
  std::string question;
  std::optional<std::string> image;
  bool input_field = false;  // the context is the whole input field, not a selection
};

// One request, sent again once on fresh clients after a transport failure
// worth it. The key goes in a header for every provider, never in the URL.
Result<ChatReply> chat_detailed(const ChatRequest& request);

// Shows the membership card of a notification kind without waiting for it.
using MemberNotice = std::function<void(std::string_view kind)>;

// `config` as the page holds it; `skills` the loaded skills; `clock` times the
// test; `show_member_notice` shows the card when a membership gate refuses
// the test (empty: the refusal is only the answer).
Result<std::string> test_ai_chat(const config::AppConfig& config, const std::optional<std::string>& session_token,
                                 const std::vector<config::skills::SkillEntry>& skills, std::string_view context,
                                 std::string_view question, rt::Clock* clock = nullptr,
                                 const MemberNotice& show_member_notice = {});

}  // namespace chat::model_test
