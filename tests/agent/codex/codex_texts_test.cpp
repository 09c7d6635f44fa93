// What the local Codex runtime tells the user: the reason of a failed turn
// (the assistant's card and the chat show it) and the details of its file,
// folder and pipe failures (the agent log and the run's details show them)
// are in the edition's language, and a card's reason is short enough to be
// shown whole.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "agent/codex/account.hpp"
#include "agent/codex/app_server.hpp"
#include "agent/codex/discovery.hpp"
#include "agent/codex/env.hpp"
#include "agent/codex/images.hpp"
#include "agent/codex/turn.hpp"
#include "base/edition.hpp"
#include "base/localized.hpp"
#include "base/unicode_text.hpp"
#include "support/fake_codex.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace codex = agent::codex_runtime;
namespace fs = std::filesystem;

// The card shows this many characters of a reason before it cuts.
constexpr std::size_t kCardChars = 60;

std::vector<std::pair<std::string, std::string>> failure_reasons() {
  std::vector<std::pair<std::string, std::string>> reasons = {
      {"cancelled", std::string(codex::kCancelledText)},
      {"start failed", std::string(codex::kStartFailedText)},
      {"turn failed", std::string(codex::kTurnFailedText)},
      {"no answer in time", std::string(codex::kTimeoutText)},
      {"exited", std::string(codex::kExitedText)},
      {"no reply", std::string(codex::kNoReplyText)},
      {"sign-in needed", std::string(codex::kSignInNeededText)},
      {"usage limit", std::string(codex::kUsageLimitText)},
      {"too long", std::string(codex::kOverallLimitText)},
      {"too much output", std::string(codex::kFloodText)},
  };
  using K = codex::CodexDiscoveryFailureKind;
  for (K kind : {K::NotFound, K::InvalidExplicitPath, K::StaleLauncher, K::MissingDependency, K::UnsupportedVersion,
                 K::PermissionDenied, K::LaunchFailed, K::LaunchTimeout, K::HandshakeFailed}) {
    reasons.push_back({std::string(codex::failure_kind_name(kind)), std::string(codex::failure_kind_message(kind))});
  }
  return reasons;
}

TEST(CodexTexts, EveryFailureReasonIsTheEditionsAndFitsTheCard) {
  const auto named = failure_reasons();
  EXPECT_EQ(codex::codex_turn_failure_reasons().size(), named.size()) << "every reason has its row here";
  for (const auto& [name, text] : named) {
    SCOPED_TRACE(name);
    EXPECT_EQ(localized::has_cjk(text), edition::kChinese) << text;
    EXPECT_LT(unicode_text::decode_utf8(text).size(), kCardChars) << text;
  }
  // Every kind has its reason among them.
  using K = codex::TurnFailureKind;
  const auto reasons = codex::codex_turn_failure_reasons();
  for (K kind : {K::Cancelled, K::NoCodex, K::StartFailed, K::TimedOut, K::Exited, K::Flooded, K::OverallLimit,
                 K::SignInNeeded, K::UsageLimit, K::NoReply, K::Failed}) {
    const std::string_view reason = codex::turn_failure_reason({kind, {}, "detail"});
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), reason), reasons.end()) << static_cast<int>(kind);
  }
}

TEST(CodexTexts, DetailsOfFilesFoldersAndThePipeAreTheEditions) {
  test_support::TempDir dir;
  std::vector<std::pair<std::string, std::string>> details;
  auto add = [&](std::string where, const auto& result) {
    ASSERT_FALSE(result) << where;
    details.push_back({std::move(where), result.error()});
  };
  add("image missing", codex::copy_generated_image_to_app_tmp(dir.path(), dir.path() / "none.png"));
  fs::create_directories(dir.path() / "elsewhere");
  std::ofstream(dir.path() / "elsewhere" / "pic.png") << "png";
  add("image untrusted", codex::copy_generated_image_to_app_tmp(dir.path(), dir.path() / "elsewhere" / "pic.png"));
  fs::create_directories(dir.path() / "empty.png");
  add("image not a file", codex::describe_local_generated_output(dir.path() / "empty.png", false));
  std::ofstream(dir.path() / "pic.bmpx") << "x";
  add("image format", codex::describe_local_generated_output(dir.path() / "pic.bmpx", false));
  add("reply unreadable", codex::parse_rpc_line("   "));
  add("sign-in reply", codex::parse_login_started("managed", nlohmann::json::object()));
  codex::SpawnOptions o;
  o.proxy.mode = "disabled";
  add("start", codex::CodexAppServerClient::spawn("/nonexistent/codex", o));
  o.auth_mode = "managed";
  add("sign-in folder", codex::CodexAppServerClient::spawn(codex_test::fake_codex().string(), o));
  std::ofstream(dir.path() / "codex") << "x";
  o.base_dir = dir.path();
  add("sign-in folder, blocked", codex::CodexAppServerClient::spawn(codex_test::fake_codex().string(), o));
  for (const auto& [where, text] : details) {
    EXPECT_EQ(localized::has_cjk(text), edition::kChinese) << where << ": " << text;
  }
  EXPECT_EQ(details.size(), 9u);
}

}  // namespace
