#pragma once
// Posting synthetic key events to the focused application.
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Which event source an event comes from: shortcuts use the combined session
// state, typed characters the hardware state, so that held keys do not leak in.
enum class EventSource { CombinedSession, HidSystem };

struct SyntheticKeyEvent {
  EventSource source = EventSource::CombinedSession;
  std::uint16_t keycode = 0;
  bool key_down = true;
  std::uint64_t flags = 0;
  // Text the event carries in place of its key's own character (UTF-16 units).
  std::optional<std::u16string> unicode;
  std::optional<std::int64_t> keyboard_type;
};

class SyntheticInput {
 public:
  virtual ~SyntheticInput() = default;
  // False when no event source of that kind can be made.
  virtual bool open_source(EventSource source) = 0;
  // False when the event cannot be created or posted.
  virtual bool post(const SyntheticKeyEvent& event) = 0;
};

}  // namespace platform
