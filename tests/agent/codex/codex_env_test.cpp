#include "agent/codex/env.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/edition.hpp"
#include "support/fake_codex.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace codex = agent::codex_runtime;
namespace fs = std::filesystem;

// The proxy address of a loopback listener.
std::string url_of(const test_support::Listener& l) { return "http://127.0.0.1:" + std::to_string(l.port()); }

config::ai_correction::LocalCodexProxySettings settings(std::string mode, std::string url = "", std::string no_proxy = "") {
  return {std::move(mode), std::move(url), std::move(no_proxy)};
}

TEST(CodexEnv, ManualAndDisabledProxy) {
  auto manual = codex::local_codex_start_env("system", {}, settings(" MANUAL ", "  http://p:1  ", "  "));
  ASSERT_TRUE(manual);
  EXPECT_EQ(manual->proxy_env, codex::LocalCodexProxyEnv::for_proxy_url("http://p:1", "127.0.0.1,localhost"));
  EXPECT_EQ(manual->proxy_env.set.at("HTTPS_PROXY"), "http://p:1");
  EXPECT_EQ(manual->proxy_env.set.at("no_proxy"), "127.0.0.1,localhost");
  EXPECT_FALSE(manual->codex_home);

  auto blank = codex::local_codex_start_env("system", {}, settings("manual", "   "));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->proxy_env.remove.size(), 8u);
  EXPECT_TRUE(blank->proxy_env.set.empty());

  auto disabled = codex::local_codex_start_env("system", {}, settings("Disabled", "http://p:1", " a,b "));
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->proxy_env, codex::LocalCodexProxyEnv::removing_all());

  // The edit removes what the program has before it sets its own.
  codex::ChildCommand cmd;
  manual->proxy_env.apply_to_command(cmd);
  auto env = cmd.environment({"HTTP_PROXY=http://old:2", "all_proxy=socks://x", "KEEP=1"});
  EXPECT_NE(std::find(env.begin(), env.end(), "HTTP_PROXY=http://p:1"), env.end());
  EXPECT_EQ(std::find(env.begin(), env.end(), "HTTP_PROXY=http://old:2"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "KEEP=1"), env.end());
}

TEST(CodexEnv, AutoProxyTakesTheFirstListeningCandidate) {
  auto accept_nothing = [](test_support::Connection&) {};
  test_support::Listener first(std::nullopt, accept_nothing), second(std::nullopt, accept_nothing);
  std::string gone_url;
  {
    test_support::Listener gone(std::nullopt, accept_nothing);
    gone_url = url_of(gone);
  }
  auto s = settings("weird");
  auto only_second = codex::local_codex_start_env("system", {}, s, {gone_url, url_of(second)});
  ASSERT_TRUE(only_second);
  EXPECT_EQ(only_second->proxy_env.set.at("HTTP_PROXY"), url_of(second));
  auto both = codex::local_codex_start_env("system", {}, s, {url_of(first), url_of(second)});
  EXPECT_EQ(both->proxy_env.set.at("HTTP_PROXY"), url_of(first));
  // Nothing listening: the child inherits the program's own proxy variables.
  auto none = codex::local_codex_start_env("system", {}, s, {gone_url, "ftp://127.0.0.1:1", "http://name:80"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->proxy_env.remove.empty());
  EXPECT_TRUE(none->proxy_env.set.empty());
}

TEST(CodexEnv, ManagedHomeIsPrivateAndReusable) {
  test_support::TempDir dir;
  for (int i = 0; i < 2; ++i) {
    auto env = codex::local_codex_start_env(" Managed ", dir.path(), settings("disabled"));
    ASSERT_TRUE(env) << env.error();
    EXPECT_EQ(*env->codex_home, dir.path() / "codex" / "managed-home");
    EXPECT_EQ(*env->home, dir.path() / "codex" / "managed-home" / "home");
    for (const auto& p : {dir.path() / "codex", *env->codex_home, *env->home}) {
      EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
    }
  }
  auto no_base = codex::local_codex_start_env("managed", {}, settings("disabled"));
  ASSERT_FALSE(no_base);
  EXPECT_EQ(no_base.error(), edition::text("朗笺 Codex 授权目录不可用", "The Plinva Codex sign-in folder is not available"));
  // A file where the folder must go.
  test_support::TempDir blocked;
  std::ofstream(blocked / "codex") << "x";
  auto failed = codex::local_codex_start_env("managed", blocked.path(), settings("disabled"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().starts_with(edition::text("创建 Codex 授权目录失败: ", "Could not create the Codex sign-in folder: ")))
      << failed.error();
}

TEST(CodexEnv, CommandPath) {
  using codex_test::env_of;
  EXPECT_EQ(codex::local_codex_command_path(env_of({})), "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(codex::local_codex_command_path(env_of({{"HOME", "/h"}, {"PATH", "/x:/usr/bin/:/y"}})),
            "/h/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/x:/y");
  EXPECT_EQ(codex::local_codex_command_path(env_of({{"HOME", "/a:b"}, {"PATH", "/x"}})), "/x");
  codex::ChildCommand cmd;
  codex::apply_local_codex_command_env(cmd, env_of({}));
  EXPECT_TRUE(cmd.kill_on_drop);
}

}  // namespace
