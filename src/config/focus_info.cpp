#include "config/focus_info.hpp"

namespace config {

const record::Record<FocusInfo>& describe(record::Tag<FocusInfo>) {
  using S = FocusInfo;
  return record::described<S>("FocusInfo", [](auto& r) {
    r.field("app_name", &S::app_name);
    r.field("app_bundle_id", &S::app_bundle_id).omit_if_absent();
    r.field("app_executable", &S::app_executable).omit_if_absent();
    r.field("app_pid", &S::app_pid).omit_if_absent();
    r.field("window_id", &S::window_id).omit_if_absent();
    r.field("window_class", &S::window_class).omit_if_absent();
    r.field("window_title", &S::window_title).omit_if_absent();
  });
}

namespace {

// A side that does not know the field does not contradict the other.
bool field_matches(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return !a || !b || *a == *b;
}

}  // namespace

WindowMatch match_window(const std::optional<FocusInfo>& expected, const std::optional<FocusInfo>& current) {
  if (!expected || !current) return WindowMatch::Unknown;
  const auto& e = *expected;
  const auto& c = *current;
  if (e.app_name != c.app_name || !field_matches(e.app_bundle_id, c.app_bundle_id) ||
      !field_matches(e.app_executable, c.app_executable)) {
    return WindowMatch::Changed;
  }
  auto same = [](bool yes) { return yes ? WindowMatch::Same : WindowMatch::Changed; };
  if (e.window_id) return same(e.window_id == c.window_id);
  if (c.window_id || e.app_pid != c.app_pid) return WindowMatch::Changed;
  if (e.window_title && c.window_title) return same(*e.window_title == *c.window_title && !e.window_title->empty());
  if (e.window_class && c.window_class) return same(*e.window_class == *c.window_class && !e.window_class->empty());
  return WindowMatch::Changed;
}

}  // namespace config
