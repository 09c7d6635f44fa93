#pragma once
// The focused text field of another application through AT-SPI, the desktop's
// accessibility bus (spoken on a private connection, see atspi_bus): the
// focused element of the focused window's process, its text, selection and
// caret, and writes through its editable text. Without an accessibility bus
// every question answers "not available", and the callers fall back to the
// clipboard.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/linux/atspi_bus.hpp"
#include "platform/text_element.hpp"

namespace platform::atspi {

// The error codes of failed questions and writes.
inline constexpr int kErrorFailure = -25200;
inline constexpr int kErrorCannotComplete = -25204;
inline constexpr int kErrorAttributeUnsupported = -25205;

// Thread-safe.
class AtspiAccessibility final : public Accessibility {
 public:
  // `focused_pid` tells the process of the focused window, where it can.
  explicit AtspiAccessibility(std::function<std::optional<std::uint32_t>()> focused_pid);
  ~AtspiAccessibility() override;

  // This desktop asks no permission to watch input or read other applications.
  bool is_process_trusted() override { return true; }
  bool system_wide_available() override;
  std::expected<std::shared_ptr<TextElement>, int> focused_element() override;

 private:
  std::function<std::optional<std::uint32_t>()> focused_pid_;
  BusSlot bus_;
};

}  // namespace platform::atspi
