#include "config/store/writer.hpp"

#include <gtest/gtest.h>

#include "base/edition.hpp"
#include "base/logging.hpp"
#include "config/store/ai_presets.hpp"
#include "store_fixture.hpp"

namespace {

using config::AppConfig;

std::vector<std::string> audit_lines(const logging::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& m : capture.messages()) {
    if (m.starts_with("[ConfigAudit]")) out.push_back(m);
  }
  return out;
}

TEST_F(StoreTest, WritesThePrettyFileOwnerOnlyAndAuditsCreation) {
  logging::Capture capture;
  AppConfig cfg = config::default_config();
  ASSERT_TRUE(config::write_config_to_disk_with_audit(file_, "startup.default_create", std::nullopt, cfg));
  EXPECT_EQ(test_support::slurp(config_file()), config::record::to_pretty(cfg));
  EXPECT_EQ(mode_of(config_file()), 0600u);
  auto lines = audit_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[ConfigAudit] source=startup.default_create outcome=success changes=created version=3 asr=local"))
      << lines[0];
  EXPECT_EQ(file_.read_state().kind, config::ConfigFileReadState::Kind::ReadOk);
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".config.")) << entry.path();
  }
}

TEST_F(StoreTest, AuditNamesChangesAndRisks) {
  AppConfig before = config::default_config();
  before.ai->providers->openai->api_key = "sk-live";
  before.ai->correction->provider = "openai";
  ASSERT_TRUE(config::write_config_to_disk(before));

  struct Case {
    const char* name;
    std::function<void(AppConfig&)> edit;
    std::vector<std::string> expected;  // audit lines in order, prefix-matched
  };
  const Case cases[] = {
      {"unchanged", [](AppConfig&) {}, {}},
      {"another key", [](AppConfig& c) { c.ai->providers->openai->api_key = "sk-other"; }, {}},
      {"key blanked",
       [](AppConfig& c) { c.ai->providers->openai->api_key = "   "; },
       // The endpoint still counts as a connection credential: only the risk is new.
       {"[ConfigAudit] source=frontend.save_config outcome=success changes=none ",
        "[ConfigAudit] source=frontend.save_config risk=credential_removed fields=ai.providers.openai.api_key"}},
      {"all slots left unconfigured",
       [](AppConfig& c) { c.ai->correction->provider.reset(); },
       {"[ConfigAudit] source=frontend.save_config outcome=success changes=correction.provider,correction.credential ",
        "[ConfigAudit] source=frontend.save_config risk=model_slots_unconfigured"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig next = before;
    c.edit(next);
    logging::Capture capture;
    ASSERT_TRUE(config::write_config_to_disk_with_audit(file_, "frontend.save_config", before, next));
    auto lines = audit_lines(capture);
    ASSERT_EQ(lines.size(), c.expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.expected[i])) << lines[i];
    for (const auto& line : lines) EXPECT_EQ(line.find("sk-"), std::string::npos) << line;
  }
}

TEST_F(StoreTest, NeverOverwritesAFileThatFailedToParse) {
  const std::string damaged = "{\"config_version\": 3,";
  write(config_file(), damaged);
  file_.log_parse_failed("get_config", "invalid_json");
  logging::Capture capture;
  auto written = config::write_config_to_disk_with_audit(file_, "frontend.save_config", std::nullopt, config::default_config());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), edition::text("配置文件异常，已阻止覆盖现有配置: invalid_json", "Configuration file is invalid, blocked overwrite of existing settings: invalid_json"));
  EXPECT_TRUE(capture.contains(
      "[ConfigFile] source=frontend.save_config file=config.json action=write_blocked reason=invalid_json"));
  EXPECT_EQ(test_support::slurp(config_file()), damaged);
}

TEST_F(StoreTest, FailedReplaceLeavesNoTemporaryFile) {
  // A directory where the file should be: the rename over it fails.
  std::filesystem::create_directory(config_file());
  auto written = config::write_config_to_disk(config::default_config());
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("Failed to replace config file atomically: ")) << written.error();
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".config.")) << entry.path();
  }
  EXPECT_TRUE(std::filesystem::is_directory(config_file()));
}

}  // namespace
