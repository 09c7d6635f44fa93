#include "config/total_recall_config.hpp"

namespace config::ai_correction {

MemoryLearningSettings MemoryLearningSettings::defaults() {
  MemoryLearningSettings s;
  s.total_recall_enabled = false;
  s.total_recall_confirmed = false;
  s.capture_scope = "wechat";
  s.enabled_apps = std::vector<std::string>{"wechat"};
  s.custom_apps = std::vector<MemoryLearningCustomApp>{};
  return s;
}

const record::Record<TotalRecallApplicationForm>& describe(
    record::Tag<TotalRecallApplicationForm>) {
  using S = TotalRecallApplicationForm;
  return record::described<S>("TotalRecallApplicationForm", [](auto& r) {
    r.field("occupation", &S::occupation);
    r.field("audience", &S::audience).or_default().omit_if_absent();
    r.field("scenario", &S::scenario).or_default();
    r.field("price_tier", &S::price_tier).or_default().omit_if_absent();
    r.field("wechat", &S::wechat).or_default().omit_if_absent();
  });
}

const record::Record<MemoryLearningCustomApp>& describe(record::Tag<MemoryLearningCustomApp>) {
  using S = MemoryLearningCustomApp;
  return record::described<S>("MemoryLearningCustomApp", [](auto& r) {
    r.field("id", &S::id);
    r.field("label", &S::label);
    r.field("app_name", &S::app_name).or_default().omit_if_absent();
    r.field("bundle_id", &S::bundle_id).or_default().omit_if_absent();
    r.field("executable_path", &S::executable_path).or_default().omit_if_absent();
    r.field("executable_basename", &S::executable_basename).or_default().omit_if_absent();
    r.field("app_user_model_id", &S::app_user_model_id).or_default().omit_if_absent();
    r.field("package_family_name", &S::package_family_name).or_default().omit_if_absent();
    r.field("package_full_name", &S::package_full_name).or_default().omit_if_absent();
    r.field("install_location", &S::install_location).or_default().omit_if_absent();
  });
}

const record::Record<MemoryLearningSettings>& describe(record::Tag<MemoryLearningSettings>) {
  using S = MemoryLearningSettings;
  return record::described<S>("MemoryLearningSettings", [](auto& r) {
    r.field("total_recall_enabled", &S::total_recall_enabled);
    r.field("total_recall_confirmed", &S::total_recall_confirmed).omit_if_absent();
    r.field("capture_scope", &S::capture_scope);
    r.field("enabled_apps", &S::enabled_apps).omit_if_absent();
    r.field("custom_apps", &S::custom_apps).omit_if_absent();
    r.field("application_status", &S::application_status).omit_if_absent();
    r.field("application_form", &S::application_form).omit_if_absent();
    r.field("application_submitted_at", &S::application_submitted_at).omit_if_absent();
    r.field("application_reviewed_at", &S::application_reviewed_at).omit_if_absent();
    r.field("recall_homepage_visible", &S::recall_homepage_visible).omit_if_absent();
    r.field("auto_learning_enabled", &S::auto_learning_enabled).or_default().omit_if_absent();
    r.whole_default();
  });
}

}  // namespace config::ai_correction
