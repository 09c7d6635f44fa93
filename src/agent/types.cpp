#include "agent/types.hpp"

namespace agent::types {

const config::record::Enum<OutputMode>& describe(config::record::Tag<OutputMode>) {
  static const config::record::Enum<OutputMode> e{{
      {OutputMode::PasteAtCursor, "paste_at_cursor"},
      {OutputMode::ReplyBundle, "reply_bundle"},
      {OutputMode::Notify, "notify"},
      {OutputMode::NotifyWarning, "notify_warning"},
      {OutputMode::NotifyError, "notify_error"},
  }};
  return e;
}

const std::string& output_mode_name(OutputMode mode) { return config::record::name_of(mode); }

const char* output_mode_debug_name(OutputMode mode) {
  switch (mode) {
    case OutputMode::PasteAtCursor: return "PasteAtCursor";
    case OutputMode::ReplyBundle: return "ReplyBundle";
    case OutputMode::Notify: return "Notify";
    case OutputMode::NotifyWarning: return "NotifyWarning";
    case OutputMode::NotifyError: return "NotifyError";
  }
  return "PasteAtCursor";
}

}  // namespace agent::types
