// The chat's saved conversation on arbitrary text: what the reader takes
// writes in both of the stored forms, and each reads again to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "chat/types.hpp"
#include "harness.hpp"

namespace types = chat::types;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto session = types::read_session(text);
  if (!session) return 0;
  // The text is what is kept: an object's keys may come in any order and are
  // written in one, so the written text, not the value, must come back.
  using Writer = std::string (*)(const types::ChatSession&);
  for (Writer write : {Writer{types::write_session_pretty}, Writer{types::write_session_compact}}) {
    const std::string written = write(*session);
    auto again = types::read_session(written);
    if (!again) fuzz::broken("a conversation written by the program does not read back: " + again.error());
    if (auto rewritten = write(*again); rewritten != written) {
      fuzz::broken("a conversation changed on a write and a read back:\n" + written + "\nread back as:\n" + rewritten);
    }
  }
  return 0;
}
