#pragma once
// The hotkey settings the keyboard and mouse monitors act on, and the focus
// snapshot they keep: the configuration's own records.
#include "config/focus_info.hpp"
#include "config/hotkey_config.hpp"
#include "hotkey.hpp"
#include "platform/focus.hpp"

namespace keyboard {

using config::hotkey_config::PressAction;
using config::hotkey_config::UnifiedHotkeyMode;
using HotkeySettings = config::hotkey_config::HotkeyConfig;
using FocusInfo = config::FocusInfo;

// The one place a platform focus answer becomes a FocusInfo.
inline FocusInfo to_focus_info(const platform::FrontmostFocus& focus) {
  FocusInfo info;
  info.app_name = focus.app_name;
  info.app_bundle_id = focus.app_bundle_id;
  info.app_executable = focus.app_executable;
  info.app_pid = focus.app_pid;
  info.window_id = focus.window_id;
  info.window_class = focus.window_class;
  info.window_title = focus.window_title;
  return info;
}

}  // namespace keyboard
