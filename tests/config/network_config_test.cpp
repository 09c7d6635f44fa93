#include "config/network_config.hpp"

#include <gtest/gtest.h>

#include "record_forms.hpp"

namespace {

using record_forms::expect_all_forms;
namespace record = config::record;

TEST(NetworkSettings, ProxyRecordsKeepEveryTextAndLeaveOutAbsentKeys) {
  const std::pair<std::string, std::string> network[] = {
      {"{}", "{}"},
      {"[]", "{}"},
      {R"({"proxy_mode":" none ","no_proxy":"localhost"})", R"({"proxy_mode":" none "})"},
      {R"(["manual","socks5h://127.0.0.1:1080"])", R"({"proxy_mode":"manual","proxy_url":"socks5h://127.0.0.1:1080"})"},
      {R"({"proxy_mode":"auto","proxy_url":"not a url"})", R"({"proxy_mode":"auto","proxy_url":"not a url"})"},
      {R"({"proxy_url":""})", R"({"proxy_url":""})"},
      {R"(["manual"])", R"({"proxy_mode":"manual"})"},
      {R"({"proxy_mode":1})", "error: invalid type: integer `1`, expected a string"},
      {R"({"proxy_url":{}})", "error: invalid type: map, expected a string"},
      {R"("auto")", R"(error: invalid type: string "auto", expected struct NetworkSettings)"},
  };
  for (const auto& [json, expected] : network) expect_all_forms<config::NetworkSettings>(json, expected);
  expect_all_forms<config::NetworkSettings>(R"(["manual","u",null])",
                                            "error: invalid length 3, expected fewer elements in array",
                                            "error: trailing characters");
  expect_all_forms<config::NetworkSettings>(R"({"proxy_mode":"a","proxy_mode":"b"})", R"({"proxy_mode":"b"})",
                                            "error: duplicate field `proxy_mode`");

  using config::ai_correction::CodexNetworkSettings;
  const std::pair<std::string, std::string> codex[] = {
      {"{}", "{}"},
      {R"({"proxy_mode":"manual","no_proxy":"localhost"})", R"({"proxy_mode":"manual","no_proxy":"localhost"})"},
      {R"(["x"])", R"({"proxy_mode":"x"})"},
      {R"([" Disabled ","",""])", R"({"proxy_mode":" Disabled ","proxy_url":"","no_proxy":""})"},
      {R"({"no_proxy":false})", "error: invalid type: boolean `false`, expected a string"},
      {"5", "error: invalid type: integer `5`, expected struct CodexNetworkSettings"},
  };
  for (const auto& [json, expected] : codex) expect_all_forms<CodexNetworkSettings>(json, expected);
  expect_all_forms<CodexNetworkSettings>("[null,null,null,null]",
                                         "error: invalid length 4, expected fewer elements in array",
                                         "error: trailing characters");

  EXPECT_EQ(record::to_pretty(CodexNetworkSettings::defaults()),
            "{\n  \"proxy_mode\": \"auto\",\n  \"proxy_url\": \"http://127.0.0.1:7897\",\n"
            "  \"no_proxy\": \"127.0.0.1,localhost\"\n}");
  EXPECT_EQ(record::to_pretty(config::NetworkSettings{}), "{}");
}

}  // namespace
