#pragma once
// The hotkey settings the keyboard and mouse monitors act on, and the focus
// snapshot they keep: the configuration's own records.
#include "config/focus_info.hpp"
#include "config/hotkey.hpp"
#include "config/hotkey_config.hpp"

namespace keyboard {

using config::hotkey_config::PressAction;
using config::hotkey_config::UnifiedHotkeyMode;
using HotkeySettings = config::hotkey_config::HotkeyConfig;
using FocusInfo = config::FocusInfo;

}  // namespace keyboard
