#include "config/membership.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "record_forms.hpp"

namespace {

using namespace config;
namespace record = config::record;
using record_forms::expect_cases;

const std::string kEmptyMembership =
    R"({"tier":null,"tierDisplayName":null,"expiresAt":null,"daysRemaining":null,"permissions":null,)"
    R"("limits":null,"isVip":null,"hasEverBeenMember":null})";

TEST(AuthState, SnapshotAndProfileWriteTheirKeysAsNull) {
  expect_cases<AuthState>({
      {"{}", R"({"user":null,"membership":null})"},
      {"[]", R"({"user":null,"membership":null})"},
      {R"([null,{"tier":"pro"}])",
       R"({"user":null,"membership":{"tier":"pro","tierDisplayName":null,"expiresAt":null,"daysRemaining":null,)"
       R"("permissions":null,"limits":null,"isVip":null,"hasEverBeenMember":null}})"},
      {R"({"user":["u1","Ada"]})", R"({"user":{"id":"u1","displayName":"Ada","avatarUrl":null},"membership":null})"},
      {R"({"labFeatureGrants":[]})", R"({"user":null,"membership":null,"labFeatureGrants":{"enabledFeatures":[]}})"},
      {R"([5])", "error: invalid type: integer `5`, expected struct UserProfile"},
      {R"({"membership":"pro"})", R"(error: invalid type: string "pro", expected struct MembershipInfo)"},
      {R"({"labFeatureGrants":true})", "error: invalid type: boolean `true`, expected struct LabFeatureGrantSnapshot"},
      {"[null,null,null,null]", "error: invalid length 4, expected fewer elements in array",
       "error: trailing characters"},
      {"null", "error: invalid type: null, expected struct AuthState"},
  });
  expect_cases<UserProfile>({
      {R"({"display_name":"a","DisplayName":"b"})", R"({"id":null,"displayName":null,"avatarUrl":null})"},
      {R"({"id":7})", "error: invalid type: integer `7`, expected a string"},
  });
}

TEST(MembershipInfo, ServiceValuesAreKeptAsReceived) {
  expect_cases<MembershipInfo>({
      {"{}", kEmptyMembership},
      {"[]", kEmptyMembership},
      {R"({"expired_from_tier":"pro"})", kEmptyMembership.substr(0, kEmptyMembership.size() - 1) +
                                             R"(,"expiredFromTier":"pro"})"},
      {R"({"expiredFromTier":null,"expired_from_tier":"pro"})", "error: duplicate field `expiredFromTier`"},
      {R"({"daysRemaining":-2,"limits":{"a":[1,1.5,"x"],"b":null},"subscription":{"plan":"y"},"enabledFeatures":[]})",
       R"({"tier":null,"tierDisplayName":null,"expiresAt":null,"daysRemaining":-2,"permissions":null,)"
       R"("limits":{"a":[1,1.5,"x"],"b":null},"isVip":null,"hasEverBeenMember":null,"enabledFeatures":[],)"
       R"("subscription":{"plan":"y"}})"},
      {R"({"limits":null,"subscription":null,"enabledFeatures":null})", kEmptyMembership},
      {R"({"freeAllowance":[true,"trial"]})",
       R"({"tier":null,"tierDisplayName":null,"expiresAt":null,"daysRemaining":null,"permissions":null,)"
       R"("limits":null,"freeAllowance":{"eligible":true,"source":"trial"},"isVip":null,"hasEverBeenMember":null})"},
      {R"({"daysRemaining":3.0})", "error: invalid type: floating point `3.0`, expected i64"},
      {R"({"daysRemaining":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"tier":1})", "error: invalid type: integer `1`, expected a string"},
      {R"({"permissions":"all"})", R"(error: invalid type: string "all", expected a sequence)"},
      {R"({"permissions":["a",null]})", "error: invalid type: null, expected a string"},
      {R"({"freeAllowance":"yes"})", R"(error: invalid type: string "yes", expected struct FreeAllowancePolicy)"},
      {"[null,null,null,null,null,null,null,null,null,null,null,{}]",
       kEmptyMembership.substr(0, kEmptyMembership.size() - 1) + R"(,"subscription":{}})"},
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null]",
       "error: invalid length 13, expected fewer elements in array", "error: trailing characters"},
  });
}

TEST(MembershipInfo, OversizedServiceValueIsRefusedInEveryForm) {
  std::string big(kMaxAccountValueBytes, 'x');  // with its quotes, two bytes over
  const std::string limits = R"({"limits":{"note":")" + big + R"("}})";
  const std::string error = "value of `limits` is too large: 1048587 bytes, at most 1048576";
  auto from_value = record::from_value<MembershipInfo>(nlohmann::json::parse(limits));
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error(), error);
  auto from_text = record::from_text<MembershipInfo>(limits);
  ASSERT_FALSE(from_text);
  EXPECT_EQ(from_text.error(), error + " at line 1 column 10");

  auto in_auth = record::from_value<AuthState>(
      nlohmann::json::parse(R"({"membership":{"subscription":[")" + big + R"("]}})"));
  ASSERT_FALSE(in_auth);
  EXPECT_EQ(in_auth.error(), "value of `subscription` is too large: 1048580 bytes, at most 1048576");

  std::string fits(kMaxAccountValueBytes - 2, 'x');
  auto accepted = record::from_value<MembershipInfo>(nlohmann::json{{"tier", fits}});
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->tier->size(), fits.size());
}

TEST(MembershipInfo, AllowanceAndGrantsRefuseNullForTheirPlainFields) {
  expect_cases<FreeAllowancePolicy>({
      {"{}", R"({"eligible":false})"},
      {"[]", R"({"eligible":false})"},
      {R"([true,"trial"])", R"({"eligible":true,"source":"trial"})"},
      {R"({"eligible":null})", "error: invalid type: null, expected a boolean"},
      {"[true,null,null,null]", "error: invalid length 4, expected fewer elements in array",
       "error: trailing characters"},
  });
  expect_cases<LabFeatureGrantSnapshot>({
      {"{}", R"({"enabledFeatures":[]})"},
      {"[]", R"({"enabledFeatures":[]})"},
      {R"({"userId":"u","fetchedAt":0,"enabledFeatures":["chat"]})",
       R"({"enabledFeatures":["chat"],"fetchedAt":0,"userId":"u"})"},
      {R"({"enabledFeatures":null})", "error: invalid type: null, expected a sequence"},
      {R"({"fetchedAt":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"fetchedAt":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
      {"[[],null,null,null]", "error: invalid length 4, expected fewer elements in array",
       "error: trailing characters"},
  });
}

TEST(ChatSettings, ApplicationStateAndFormReadMissingTextsAsEmpty) {
  expect_cases<ChatSettings>({
      {"{}", "{}"},
      {R"({"sidebar_visible":false})", R"({"sidebar_visible":false})"},
      {R"({"application_form":["dev","notes","wx"],"application_submitted_at":-5})",
       R"({"application_form":{"occupation":"dev","scenario":"notes","wechat":"wx"},"application_submitted_at":-5})"},
      {R"({"application_submitted_at":1.5})", "error: invalid type: floating point `1.5`, expected i64"},
      {R"({"application_form":5})", "error: invalid type: integer `5`, expected struct ChatApplicationForm"},
      {"[null,null,null,null,null,null]", "error: invalid length 6, expected fewer elements in array",
       "error: trailing characters"},
  });
  expect_cases<ChatApplicationForm>({
      {R"({"wechat":"wx"})", R"({"occupation":"","scenario":"","wechat":"wx"})"},
      {"[]", R"({"occupation":"","scenario":""})"},
      {R"({"occupation":null})", "error: invalid type: null, expected a string"},
      {R"(["a","b",null,null])", "error: invalid length 4, expected fewer elements in array",
       "error: trailing characters"},
  });
}

}  // namespace
