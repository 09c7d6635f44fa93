#include "platform/synthetic_input.hpp"

#include "base/unicode_text.hpp"

namespace platform {

TypedText SyntheticInput::type(std::u32string_view text, std::stop_token stop, KeyReader) {
  TypedText typed;
  for (char32_t c : text) {
    if (stop.stop_requested()) return {typed.characters, TypedText::End::Stopped};
    SyntheticKeyEvent e;
    e.source = EventSource::HidSystem;
    e.keycode = 0;
    e.unicode = unicode_text::to_utf16(c);
    e.key_down = true;
    if (!post(e)) return {typed.characters, TypedText::End::Failed};
    e.key_down = false;
    if (!post(e)) return {typed.characters, TypedText::End::Failed};
    ++typed.characters;
  }
  return typed;
}

PostedFor SyntheticInput::post_for(KeyReader, std::span<const SyntheticKeyEvent> events) {
  for (const auto& event : events) {
    if (!post(event)) return PostedFor::Failed;
  }
  return PostedFor::Posted;
}

}  // namespace platform
