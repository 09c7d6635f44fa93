#include "support/asr_service_cases.hpp"

#include "base/edition.hpp"
#include "processing/retry_asr.hpp"

namespace test_support {

std::vector<std::pair<std::string, std::optional<std::string>>> blank_values() {
  return {{"absent", std::nullopt},   {"empty", std::string()},           {"spaces", std::string("   ")},
          {"tab and line feed", std::string("\t\n")}, {"ideographic space", std::string("\u3000")}};
}

std::vector<AsrServiceCase> asr_service_cases() {
  std::vector<AsrServiceCase> cases;
  struct Keyed {
    std::string id;
    std::function<std::optional<std::string>&(config::AsrConfig&)> key;
    std::string missing;
  };
  const std::vector<Keyed> keyed = {
      {"soniox", [](config::AsrConfig& a) -> auto& { return a.soniox.api_key; }, std::string(edition::text("未配置 Soniox API Key", "Soniox API key is not configured"))},
      {"stepfun", [](config::AsrConfig& a) -> auto& { return a.stepfun.api_key; }, std::string(edition::text("未配置阶跃星辰 API Key", "StepFun API key is not configured"))},
      {"elevenlabs", [](config::AsrConfig& a) -> auto& { return a.elevenlabs.api_key; },
       std::string(edition::text("未配置 ElevenLabs API Key", "ElevenLabs API key is not configured"))},
      {"openai_realtime", [](config::AsrConfig& a) -> auto& { return a.openai_realtime.api_key; },
       std::string(edition::text("未配置 OpenAI API Key", "OpenAI API key is not configured"))},
      {"aliyun_qwen", [](config::AsrConfig& a) -> auto& { return a.aliyun.api_key; },
       std::string(edition::text("未配置阿里云 API Key", "Alibaba Cloud API Key is not configured"))},
      {"mimo", [](config::AsrConfig& a) -> auto& { return a.mimo.api_key; }, std::string(edition::text("未配置小米 MiMo API Key", "Xiaomi MiMo API key is not configured"))},
      {"volcengine", [](config::AsrConfig& a) -> auto& { return a.volcengine.api_key; },
       std::string(edition::text("请配置火山引擎 API Key，或 App ID 与 Access Token", "Please configure Volcengine API Key or App ID + Access Token"))},
  };
  for (const auto& k : keyed) {
    for (std::string value : {"key-1", "  key-1  "}) {
      cases.push_back({k.id + " with key '" + value + "'", k.id,
                       [k, value](config::AppConfig& c) { k.key(c.asr) = value; }, std::nullopt, std::nullopt});
    }
    for (const auto& [name, value] : blank_values()) {
      cases.push_back({k.id + " with " + name + " key", k.id,
                       [k, value](config::AppConfig& c) { k.key(c.asr) = value; }, std::nullopt, k.missing});
    }
  }

  cases.push_back({"mimo token plan with its key", "mimo",
                   [](config::AppConfig& c) {
                     c.asr.mimo.access_method = "token_plan";
                     c.asr.mimo.token_plan_api_key = "plan-key";
                   },
                   std::nullopt, std::nullopt});
  cases.push_back({"mimo token plan with the other key only", "mimo",
                   [](config::AppConfig& c) {
                     c.asr.mimo.access_method = "token_plan";
                     c.asr.mimo.api_key = "key-1";
                     c.asr.mimo.token_plan_api_key = " ";
                   },
                   std::nullopt, std::string(edition::text("未配置小米 MiMo API Key", "Xiaomi MiMo API key is not configured"))});
  cases.push_back({"volcengine app id and token", "volcengine",
                   [](config::AppConfig& c) {
                     c.asr.volcengine.app_id = "app";
                     c.asr.volcengine.access_token = "token";
                   },
                   std::nullopt, std::nullopt});
  cases.push_back({"volcengine legacy mode without its token", "volcengine",
                   [](config::AppConfig& c) {
                     c.asr.volcengine.auth_mode = "legacy";
                     c.asr.volcengine.api_key = "key-1";
                     c.asr.volcengine.app_id = "app";
                     c.asr.volcengine.access_token = "  ";
                   },
                   std::nullopt, std::string(edition::text("请配置火山引擎 API Key，或 App ID 与 Access Token", "Please configure Volcengine API Key or App ID + Access Token"))});

  const std::string sign_in = std::string(retry_asr::kSignInForMemberMode);
  cases.push_back({"member signed in", "plinva_member", nullptr, std::string("token"), std::nullopt});
  for (const auto& [name, value] : blank_values()) {
    cases.push_back({"member with " + name + " session", "plinva_member", nullptr, value, sign_in, true});
  }

  const std::string custom_id = "custom_asr_provider_mine";
  auto custom = [custom_id](std::function<void(config::CustomAsrProviderConfig&)> edit) {
    return [custom_id, edit](config::AppConfig& c) {
      config::CustomAsrProviderConfig p;
      p.id = custom_id;
      p.name = "Mine";
      p.api_key = "key-1";
      p.endpoint = "http://127.0.0.1:1/v1";
      p.model = "whisper";
      if (edit) edit(p);
      c.asr.custom_providers.push_back(p);
    };
  };
  cases.push_back({"custom ready", custom_id, custom(nullptr), std::nullopt, std::nullopt});
  cases.push_back({"custom with a listed model only", custom_id,
                   custom([](auto& p) {
                     p.model.reset();
                     p.models = {" ", "whisper"};
                   }),
                   std::nullopt, std::nullopt});
  cases.push_back({"custom removed", custom_id, nullptr, std::nullopt,
                   std::string(edition::text("自定义语音识别服务不存在，请在「语音识别」页面重新选择", "Custom speech recognition provider does not exist"))});
  cases.push_back({"custom disabled", custom_id, custom([](auto& p) { p.enabled = false; }), std::nullopt,
                   std::string(edition::text("自定义语音识别服务已停用", "Custom speech recognition provider is disabled"))});
  for (const auto& [name, value] : blank_values()) {
    cases.push_back({"custom with " + name + " key", custom_id, custom([value](auto& p) { p.api_key = value; }),
                     std::nullopt, std::string(edition::text("未配置自定义语音识别服务的 API Key", "Custom speech recognition provider API key is not configured"))});
    cases.push_back({"custom with " + name + " endpoint", custom_id,
                     custom([value](auto& p) { p.endpoint = value; }), std::nullopt,
                     std::string(edition::text("未配置自定义语音识别服务的接口地址", "Custom speech recognition provider endpoint is not configured"))});
  }
  cases.push_back({"custom without a model", custom_id,
                   custom([](auto& p) {
                     p.model = " ";
                     p.models = {"", "\u3000"};
                   }),
                   std::nullopt, std::string(edition::text("未配置自定义语音识别服务的模型名称", "Custom speech recognition model is not configured"))});
  return cases;
}

config::CustomAsrProviderConfig custom_asr_without_model() {
  config::CustomAsrProviderConfig own;
  own.id = "custom_asr_provider_office1";
  own.name = "Office";
  own.endpoint = "https://asr.example.com/v1/audio/transcriptions";
  own.api_key = "sk-office";
  own.model = " ";
  return own;
}

}  // namespace test_support
