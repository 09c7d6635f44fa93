#include "config/total_recall_config.hpp"

#include <gtest/gtest.h>

#include "record_forms.hpp"

namespace {

using namespace config::ai_correction;
namespace record = config::record;
using record_forms::expect_cases;

TEST(MemoryLearningSettings, TwoKeysAlwaysAndTheRestOnlyWhenPresent) {
  const std::string empty = R"({"total_recall_enabled":null,"capture_scope":null})";
  expect_cases<MemoryLearningSettings>({
      {"{}", empty},
      {"[]", empty},
      {R"({"sidebar_visible":true,"total_recall_enabled":null})", empty},
      {"[true,false]", R"({"total_recall_enabled":true,"total_recall_confirmed":false,"capture_scope":null})"},
      {R"({"total_recall_enabled":false,"enabled_apps":[],"custom_apps":[],"application_submitted_at":-1,"recall_homepage_visible":false})",
       R"({"total_recall_enabled":false,"capture_scope":null,"enabled_apps":[],"custom_apps":[],)"
       R"("application_submitted_at":-1,"recall_homepage_visible":false})"},
      {R"({"application_status":"approved","application_form":{"occupation":"dev","scenario":"s"},"application_reviewed_at":1700000000000})",
       R"({"total_recall_enabled":null,"capture_scope":null,"application_status":"approved",)"
       R"("application_form":{"occupation":"dev","scenario":"s"},"application_reviewed_at":1700000000000})"},
      {R"({"custom_apps":[["wx","WeChat"]]})",
       R"({"total_recall_enabled":null,"capture_scope":null,"custom_apps":[{"id":"wx","label":"WeChat"}]})"},
      {R"({"total_recall_enabled":"on"})", R"(error: invalid type: string "on", expected a boolean)"},
      {R"({"enabled_apps":["wechat",1]})", "error: invalid type: integer `1`, expected a string"},
      {R"({"enabled_apps":["wechat",null]})", "error: invalid type: null, expected a string"},
      {R"({"application_submitted_at":1.5})", "error: invalid type: floating point `1.5`, expected i64"},
      {R"({"application_submitted_at":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"custom_apps":[{"id":"a"}]})", "error: missing field `label`"},
      {R"({"custom_apps":[{"label":"a"}]})", "error: missing field `id`"},
      {R"({"custom_apps":[["a"]]})", "error: invalid length 1, expected struct MemoryLearningCustomApp with 10 elements"},
      {R"({"application_form":"x"})", R"(error: invalid type: string "x", expected struct TotalRecallApplicationForm)"},
      {R"({"auto_learning_enabled":true})",
       R"({"total_recall_enabled":null,"capture_scope":null,"auto_learning_enabled":true})"},
      {"[null,null,null,null,null,null,null,null,null,null,null,null]",
       "error: invalid length 12, expected fewer elements in array", "error: trailing characters"},
  });
  EXPECT_EQ(record::to_compact(MemoryLearningSettings::defaults()),
            R"({"total_recall_enabled":false,"total_recall_confirmed":false,"capture_scope":"wechat",)"
            R"("enabled_apps":["wechat"],"custom_apps":[]})");
}

TEST(MemoryLearningSettings, CustomAppWritesIdAndLabelThenPresentKeys) {
  expect_cases<MemoryLearningCustomApp>({
      {R"({"bundle_id":"com.x","label":"X","id":"x"})", R"({"id":"x","label":"X","bundle_id":"com.x"})"},
      {R"(["x","X",null,null,"/opt/x/bin/x","x","aumid","fam","full","/opt/x"])",
       R"({"id":"x","label":"X","executable_path":"/opt/x/bin/x","executable_basename":"x",)"
       R"("app_user_model_id":"aumid","package_family_name":"fam","package_full_name":"full","install_location":"/opt/x"})"},
      {"[]", "error: invalid length 0, expected struct MemoryLearningCustomApp with 10 elements"},
      {R"({"id":"x","label":null})", "error: invalid type: null, expected a string"},
      {R"(["x","X",null,null,null,null,null,null,null,null,null])",
       "error: invalid length 11, expected fewer elements in array", "error: trailing characters"},
  });
}

// Only `occupation` is required: it is the one key every reader of the form
// requires; `audience` and `scenario` are each required by only one of them.
TEST(MemoryLearningSettings, ApplicationFormRequiresItsOccupation) {
  expect_cases<TotalRecallApplicationForm>({
      {R"({"occupation":"dev"})", R"({"occupation":"dev","scenario":null})"},
      {R"({"occupation":"dev","audience":"teams","scenario":"notes","price_tier":"$","wechat":"wx","x":1})",
       R"({"occupation":"dev","audience":"teams","scenario":"notes","price_tier":"$","wechat":"wx"})"},
      {R"(["dev",null,"notes"])", R"({"occupation":"dev","scenario":"notes"})"},
      {R"({"audience":"teams"})", "error: missing field `occupation`"},
      {R"({"occupation":null})", "error: invalid type: null, expected a string"},
      {"[]", "error: invalid length 0, expected struct TotalRecallApplicationForm with 5 elements"},
      {R"(["a",null,null,null,null,null])", "error: invalid length 6, expected fewer elements in array",
       "error: trailing characters"},
  });
}

}  // namespace
