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

}  // namespace config
