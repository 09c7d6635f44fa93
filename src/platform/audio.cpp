#include "platform/audio.hpp"

#include <array>

namespace platform {

std::string_view sample_format_name(SampleFormat format) {
  static constexpr std::array<std::string_view, 15> kNames = {
      "I8", "I16", "I24", "I32", "I64", "U8", "U16", "U24", "U32", "U64", "F32", "F64",
      "DsdU8", "DsdU16", "DsdU32"};
  auto index = static_cast<std::size_t>(format);
  return index < kNames.size() ? kNames[index] : "unknown";
}

std::string StreamError::text() const {
  switch (kind) {
    case Kind::DeviceNotAvailable:
      return "The requested device is no longer available. For example, it has been unplugged.";
    case Kind::StreamInvalidated:
      return "The requested stream has been invalidated";
    case Kind::BufferUnderrun:
      return "A buffer underrun or overrun occurred";
    case Kind::Backend:
      return "A backend-specific error has occurred: " + description;
  }
  return description;
}

}  // namespace platform
