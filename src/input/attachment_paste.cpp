#include "input/attachment_paste.hpp"

#include <fmt/format.h>

#include "platform/input.hpp"

namespace attachment_paste {

Status trigger_attachment_paste_shortcut(const platform::Desktop& desktop, std::optional<platform::KeyReader> reader,
                                         const std::optional<config::FocusInfo>& target,
                                         const std::optional<config::FocusInfo>& current,
                                         const FocusVerifier& verify) {
  if (auto verified = verify(target, current); !verified) return verified;
  if (auto pasted = platform::input::paste_shortcut_for(desktop, reader); !pasted) {
    return fail(fmt::format("Attachment paste shortcut failed: {}", pasted.error()));
  }
  return {};
}

}  // namespace attachment_paste
