// Build flavour, capabilities and the edition record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/edition.hpp"
#include "base/build_info.hpp"

namespace {

using build_info::BuildCapabilities;
using build_info::BuildFlavor;

TEST(BuildFlavor, OnlyInternalAroundWhiteSpaceAndCaseIsInternal) {
  struct Case {
    std::string raw;
    BuildFlavor::Value expected;
  };
  for (const auto& c : std::vector<Case>{{"internal", BuildFlavor::Internal},
                                         {"INTERNAL", BuildFlavor::Internal},
                                         {" Internal\n", BuildFlavor::Internal},
                                         {"\u3000internal\u00a0", BuildFlavor::Internal},
                                         {"internals", BuildFlavor::Public},
                                         {"inter nal", BuildFlavor::Public},
                                         {"public", BuildFlavor::Public},
                                         {"", BuildFlavor::Public},
                                         {"İnternal", BuildFlavor::Public}}) {
    EXPECT_EQ(BuildFlavor::from_raw(c.raw).value, c.expected) << c.raw;
  }
}

TEST(BuildFlavor, CapabilitiesFollowTheFlavour) {
  auto internal = BuildCapabilities::for_flavor(BuildFlavor{BuildFlavor::Internal});
  auto pub = BuildCapabilities::for_flavor(BuildFlavor{BuildFlavor::Public});
  for (auto [on, off] : {std::pair{internal.developer_settings, pub.developer_settings},
                         {internal.agent_log_window, pub.agent_log_window},
                         {internal.agent_trace_viewer, pub.agent_trace_viewer},
                         {internal.local_codex_runtime, pub.local_codex_runtime},
                         {internal.memory_learning_history, pub.memory_learning_history},
                         {internal.screenshot_evidence_debug_labels, pub.screenshot_evidence_debug_labels},
                         {internal.chat, pub.chat}}) {
    EXPECT_TRUE(on);
    EXPECT_FALSE(off);
  }
}

TEST(EditionInfo, RecordOfThisBuild) {
  std::string text = build_info::edition_info_json();
  auto info = nlohmann::json::parse(text);
  EXPECT_TRUE(text.starts_with(R"({"analytics_enabled":true,"app_identifier":)"));
  EXPECT_EQ(info["app_name"], edition::kProductName);
  EXPECT_EQ(info["app_identifier"], build_info::bundle_identifier());
  EXPECT_EQ(info["build_flavor"], build_info::current_flavor().text());
  EXPECT_EQ(info["default_locale"], edition::kDefaultLocale);
  EXPECT_EQ(info["capabilities"].size(), 7u);
  for (auto& [name, value] : info["capabilities"].items()) {
    EXPECT_EQ(value.get<bool>(), build_info::current_flavor().value == BuildFlavor::Internal) << name;
  }
  std::string site = info["website_url"];
  EXPECT_EQ(site, build_info::website_url());
  // An origin: scheme and host, no path.
  ASSERT_TRUE(site.starts_with("https://")) << site;
  EXPECT_EQ(site.find('/', 8), std::string::npos) << site;
  EXPECT_EQ(info["privacy_url"], site + "/privacy");
  EXPECT_EQ(info["terms_url"], site + "/terms");
  EXPECT_EQ(info["help_center_url"], site + "/help");
  EXPECT_EQ(info["feedback_url"], site + "/feedback");
}

TEST(EditionInfo, RecognitionLanguages) {
  EXPECT_EQ(build_info::available_recognition_languages_json(),
            edition::kChinese
                ? R"([{"code":"zh","name":"普通话","model_dir":"sensevoice-small","model_type":"sensevoice","flag":""}])"
                : R"([{"code":"zh","name":"Mandarin","model_dir":"sensevoice-small","model_type":"sensevoice","flag":""}])");
}

}  // namespace
