#pragma once
// Pasting a reply bundle's attachments, which post-recognition handling has
// put on the clipboard, into the window the reply was meant for.
#include <functional>
#include <optional>

#include "base/result.hpp"
#include "config/focus_info.hpp"
#include "platform/desktop.hpp"

namespace attachment_paste {

// Checks that the current focus is still the reply's target; post-recognition
// handling supplies it (verify_reply_bundle_target_focus).
using FocusVerifier =
    std::function<Status(const std::optional<config::FocusInfo>& target, const std::optional<config::FocusInfo>& current)>;

// Cmd+V into the target window; the verifier's error unchanged when the focus
// moved on, "Attachment paste shortcut failed: {}" when the keystroke fails.
// The shortcut is bound to `reader`, the window the caller judged (by default
// the one in front as the shortcut goes): a focus moved after the verifier
// passed gets nothing.
Status trigger_attachment_paste_shortcut(const platform::Desktop& desktop, std::optional<platform::KeyReader> reader,
                                         const std::optional<config::FocusInfo>& target,
                                         const std::optional<config::FocusInfo>& current,
                                         const FocusVerifier& verify);

}  // namespace attachment_paste
