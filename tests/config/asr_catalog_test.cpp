// The speech-service catalogue: one row for every service the settings and
// the pages know, and one answer to whether a service can be used.
#include "config/asr_catalog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "support/asr_service_cases.hpp"

namespace {

namespace catalog = config::asr_catalog;
using catalog::Service;

std::vector<std::string> offered_ids() {
  std::vector<std::string> ids;
  for (const auto& row : catalog::rows()) {
    if (row.offered) ids.emplace_back(row.id);
  }
  return ids;
}

TEST(AsrCatalog, EverySectionAndSwitchOfTheSpeechSettingsHasItsRow) {
  const nlohmann::json asr = config::record::to_value(config::AsrConfig::defaults());
  std::set<std::string> sections;
  for (const auto& [key, value] : asr.items()) {
    if (value.is_object() || value.is_array()) {
      SCOPED_TRACE(key);
      int rows = 0;
      for (const auto& row : catalog::rows()) rows += row.section == key;
      EXPECT_EQ(rows, 1) << "the section `" << key << "` belongs to one service";
      sections.insert(key);
    } else if (value.is_boolean() && key.ends_with("_enabled")) {
      const std::string id = key.substr(0, key.size() - std::string_view("_enabled").size());
      const auto* row = catalog::find(id);
      ASSERT_NE(row, nullptr) << "the switch `" << key << "` names a service";
      EXPECT_EQ(row->kind, catalog::Kind::Local);
    }
  }
  for (const auto& row : catalog::rows()) {
    if (row.section.empty()) continue;
    EXPECT_TRUE(sections.contains(std::string(row.section))) << row.id;
  }
}

TEST(AsrCatalog, EachRowIsFoundByItsIdAndService) {
  std::set<std::string_view> ids;
  std::set<Service> services;
  for (const auto& row : catalog::rows()) {
    SCOPED_TRACE(row.id);
    EXPECT_TRUE(ids.insert(row.id).second);
    EXPECT_TRUE(services.insert(row.service).second);
    EXPECT_EQ(&catalog::row(row.service), &row);
    EXPECT_EQ(catalog::id_of(row.service), row.id);
    EXPECT_EQ(catalog::find_recorded(row.id), &row);
    if (row.service == Service::RecordedMember) {
      EXPECT_EQ(catalog::find(row.id), nullptr) << "no path but the configuration summary knows it";
    } else {
      EXPECT_EQ(catalog::find(row.id), &row);
    }
    EXPECT_EQ(row.streams == nullptr, row.stream == nullptr);
  }
  // Ids are compared byte for byte; a custom id is any id past the prefix.
  EXPECT_EQ(catalog::find("Soniox"), nullptr);
  EXPECT_EQ(catalog::find("soniox "), nullptr);
  EXPECT_EQ(catalog::find("custom_asr"), nullptr);
  EXPECT_TRUE(catalog::is("custom_asr_provider_42", Service::Custom));
  EXPECT_TRUE(catalog::is_member("plinva_member"));
  EXPECT_FALSE(catalog::is_member("quenlark_member"));
  EXPECT_EQ(catalog::local_model("local"), catalog::LocalModel::SenseVoice);
  EXPECT_EQ(catalog::local_model("local_parakeet"), catalog::LocalModel::Parakeet);
  EXPECT_EQ(catalog::local_model("soniox"), catalog::LocalModel::None);
  EXPECT_EQ(catalog::local_model("whatever"), catalog::LocalModel::None);
}

// The settings page lists the same services, in the order the core offers
// them, and recognises custom ids by the same prefix.
TEST(AsrCatalog, ThePagesOfferTheCatalogueInItsOrder) {
  std::ifstream file(std::string(PLINVA_TEST_FIXTURES_DIR) + "/../../frontend/src/logic/providers.ts");
  ASSERT_TRUE(file) << "the pages' provider table";
  std::stringstream text;
  text << file.rdbuf();
  const std::string source = text.str();
  const auto begin = source.find("export const ASR_PROVIDERS");
  ASSERT_NE(begin, std::string::npos);
  const auto end = source.find("\n];", begin);
  ASSERT_NE(end, std::string::npos);
  const std::string list = source.substr(begin, end - begin);
  std::vector<std::string> page_ids;
  const std::regex id(R"re(\bid: "([^"]+)")re");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), id); it != std::sregex_iterator(); ++it) {
    page_ids.push_back((*it)[1]);
  }
  EXPECT_EQ(page_ids, offered_ids());
  std::smatch prefix;
  ASSERT_TRUE(std::regex_search(source, prefix, std::regex(R"re(CUSTOM_ASR_PREFIX = "([^"]+)")re")));
  EXPECT_EQ(prefix[1].str(), catalog::id_of(Service::Custom));
}

// Before a finished recording runs, Aliyun only needs a key entered: a blank
// one is refused by its recognition with the same message. Every other
// service asks the same as everywhere.
TEST(AsrCatalog, AliyunsRateComplaintIsToldByItsDocumentedSentences) {
  struct Case {
    Service service;
    std::string_view message;  // the service's own message field
    bool rate_limited;
  } cases[] = {
      {Service::Aliyun, "Input Traffic Exceeds", true},
      {Service::Aliyun, "over 2560KB/S", true},
      {Service::Aliyun, "输入流量超过限制: input traffic exceeds the limit", true},
      {Service::Aliyun, "traffic exceeded", false},
      {Service::Aliyun, "", false},
      // Only the service that documents the sentence reads it so.
      {Service::Soniox, "Input traffic exceeds the limit", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(catalog::message_says_rate_limited(c.service, c.message), c.rate_limited) << c.message;
  }
}

TEST(AsrCatalog, TheBatchPathsFirstLookLetsABlankAliyunKeyThrough) {
  for (const auto& c : test_support::asr_service_cases()) {
    SCOPED_TRACE(c.name);
    const auto config = c.config();
    const auto* row = catalog::find(config.asr.provider);
    ASSERT_NE(row, nullptr);
    auto batch = catalog::validate_before_batch(*row, config, c.session_token);
    const bool entered_blank = config.asr.provider == "aliyun_qwen" && config.asr.aliyun.api_key &&
                               !config.asr.aliyun.api_key->empty();
    if (entered_blank || !c.problem) {
      EXPECT_FALSE(batch) << batch->message;
    } else {
      ASSERT_TRUE(batch);
      EXPECT_EQ(batch->message, *c.problem);
    }
  }
}

TEST(AsrCatalog, OneCheckAnswersForEveryServiceAndItsBlankKeys) {
  for (const auto& c : test_support::asr_service_cases()) {
    SCOPED_TRACE(c.name);
    const auto config = c.config();
    const auto* row = catalog::find(config.asr.provider);
    ASSERT_NE(row, nullptr);
    auto problem = catalog::validate(*row, config, c.session_token);
    if (!c.problem) {
      EXPECT_FALSE(problem) << problem->message;
      continue;
    }
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->message, *c.problem);
    EXPECT_EQ(problem->sign_in, c.sign_in);
    EXPECT_FALSE(catalog::streams(config, c.session_token)) << "an unusable service does not stream";
  }
  for (std::string_view local : {"local", "local_parakeet"}) {
    auto config = config::AppConfig::defaults();
    config.asr.provider = local;
    EXPECT_FALSE(catalog::validate(*catalog::find(local), config, std::nullopt)) << local;
  }
}

TEST(AsrCatalog, UsableRealtimeServicesStreamWithTheSettingsOfTheirSection) {
  auto config = config::AppConfig::defaults();
  config.asr.provider = "aliyun_qwen";
  config.asr.aliyun.api_key = "k";
  config.asr.aliyun.endpoint = "wss://example.test/realtime";
  config.asr.aliyun.model = "qwen3-asr-flash";
  EXPECT_TRUE(catalog::streams(config, std::nullopt));
  auto aliyun = catalog::stream_settings(config);
  EXPECT_EQ(aliyun.api_key, "k");
  EXPECT_EQ(aliyun.endpoint, "wss://example.test/realtime");
  EXPECT_EQ(aliyun.model, "qwen3-asr-flash");
  EXPECT_TRUE(aliyun.dictionary_terms);
  EXPECT_FALSE(aliyun.hotwords);
  config.asr.aliyun.model = " fun-asr-flash-2026-06-15";
  EXPECT_FALSE(catalog::streams(config, std::nullopt)) << "a Flash model answers after the recording";

  config.asr.provider = "volcengine";
  config.asr.volcengine.app_id = "app";
  config.asr.volcengine.access_token = "token";
  EXPECT_TRUE(catalog::streams(config, std::nullopt));
  auto volcengine = catalog::stream_settings(config);
  ASSERT_TRUE(volcengine.volcengine_auth);
  EXPECT_TRUE(std::holds_alternative<config::VolcengineAuth::AppToken>(volcengine.volcengine_auth->credentials));
  EXPECT_EQ(volcengine.model, "bigmodel_nostream");
  EXPECT_TRUE(volcengine.hotwords);
  EXPECT_FALSE(volcengine.api_key);

  config.asr.provider = "plinva_member";
  config.asr.plinva_member.model = "plinva-asr-lite";
  EXPECT_TRUE(catalog::streams(config, "token"));
  auto member = catalog::stream_settings(config);
  EXPECT_TRUE(member.member);
  EXPECT_EQ(member.model, "plinva-asr-lite");

  for (std::string_view batch_only : {"stepfun", "mimo", "custom_asr_provider_x", "local", "local_parakeet", "other"}) {
    config.asr.provider = batch_only;
    config.asr.stepfun.api_key = config.asr.mimo.api_key = "k";
    EXPECT_FALSE(catalog::streams(config, "token")) << batch_only;
    EXPECT_EQ(catalog::stream_settings(config).model, "") << batch_only;
  }
}

}  // namespace
