#pragma once
// How the voice assistant delivers its final reply.
#include <string>

#include "config/record.hpp"

namespace agent::types {

enum class OutputMode {
  PasteAtCursor,  // "paste_at_cursor": inserted at the cursor
  ReplyBundle,    // "reply_bundle": text and attachments filled into the target field
  Notify,         // "notify": shown as a notification
  NotifyWarning,  // "notify_warning"
  NotifyError,    // "notify_error"
};

// The JSON name ("paste_at_cursor").
const std::string& output_mode_name(OutputMode mode);
// The name used in log lines ("PasteAtCursor").
const char* output_mode_debug_name(OutputMode mode);

const config::record::Enum<OutputMode>& describe(config::record::Tag<OutputMode>);

}  // namespace agent::types
