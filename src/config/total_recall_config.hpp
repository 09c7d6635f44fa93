#pragma once
// The total-recall settings kept under `ai.memory_learning`: the switches,
// the watched applications, the user's own application rules and the state
// of the user's application for access to the feature.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/record.hpp"

namespace config::ai_correction {

// The application form submitted for access to total recall. Only
// `occupation` is required; `audience` is left out while absent and
// `scenario` written as null while absent.
struct TotalRecallApplicationForm {
  std::string occupation;
  std::optional<std::string> audience;
  std::optional<std::string> scenario;
  std::optional<std::string> price_tier;
  std::optional<std::string> wechat;

  bool operator==(const TotalRecallApplicationForm&) const = default;
};

// One application the user added by hand: a copy of the identity fields of
// an installed-application catalogue entry. `id` and `label` are required
// (also in the array form); the rest is left out while absent.
struct MemoryLearningCustomApp {
  std::string id;
  std::string label;
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> executable_path;
  std::optional<std::string> executable_basename;
  std::optional<std::string> app_user_model_id;
  std::optional<std::string> package_family_name;
  std::optional<std::string> package_full_name;
  std::optional<std::string> install_location;

  bool operator==(const MemoryLearningCustomApp&) const = default;
};

// Every field optional; `total_recall_enabled` and `capture_scope` are written
// as null while absent, the others left out.
struct MemoryLearningSettings {
  std::optional<bool> total_recall_enabled;
  std::optional<bool> total_recall_confirmed;
  std::optional<std::string> capture_scope;
  std::optional<std::vector<std::string>> enabled_apps;
  std::optional<std::vector<MemoryLearningCustomApp>> custom_apps;
  std::optional<std::string> application_status;
  std::optional<TotalRecallApplicationForm> application_form;
  std::optional<std::int64_t> application_submitted_at;  // ms since the epoch
  std::optional<std::int64_t> application_reviewed_at;   // ms since the epoch
  std::optional<bool> recall_homepage_visible;
  // Learning of finished stretches without the user asking; off unless the
  // user switched it on (their screenshots go to the configured model).
  std::optional<bool> auto_learning_enabled;

  bool operator==(const MemoryLearningSettings&) const = default;

  // Off and unconfirmed, watching WeChat only, no own applications.
  static MemoryLearningSettings defaults();
};

const record::Record<TotalRecallApplicationForm>& describe(
    record::Tag<TotalRecallApplicationForm>);
const record::Record<MemoryLearningCustomApp>& describe(record::Tag<MemoryLearningCustomApp>);
const record::Record<MemoryLearningSettings>& describe(record::Tag<MemoryLearningSettings>);

}  // namespace config::ai_correction
