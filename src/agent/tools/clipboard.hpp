#pragma once
// The clipboard tool (text, images as base64 JPEG, file objects, a summary of
// what the clipboard holds) and the attachment bundle: files put on the
// clipboard as file objects the way a file manager's copy does, so a paste
// into a file manager, a chat program or a mail composer attaches the files.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_registry.hpp"
#include "base/lifetime.hpp"
#include "base/result.hpp"

namespace platform {
class Clipboard;
}
namespace rt {
class Clock;
}

namespace agent::tools::clipboard {

inline constexpr std::size_t kMaxTextBytes = 524288;
inline constexpr std::size_t kMaxImageBytes = 10485760;
// Pictures are decoded only up to this many pixels: an 8K screen (33 MP)
// fits, while a small file that says it is 15000x15000 would take 900 MB.
inline constexpr std::uint64_t kMaxImagePixels = 40'000'000;
inline constexpr std::chrono::seconds kBundleLimit{8};
// The file-object forms: a URI list, and GNOME's copied-files form that file
// managers read as a copy (not a move).
inline constexpr std::string_view kFileUrlType = "public.file-url";
inline constexpr std::string_view kGnomeCopiedFilesType = "x-special/gnome-copied-files";

std::string preview_truncate(std::string_view text, std::size_t limit);
std::vector<std::string_view> split_request_words(std::string_view lower_text PLINVA_LIFETIMEBOUND);
template <lifetime::OwnedText S>
std::vector<std::string_view> split_request_words(const S& s PLINVA_LIFETIMEBOUND) {
  return split_request_words(std::string_view(s));
}
// The spoken command asks to copy or send a file-like object (and is not a
// negation or a how-to question).
bool transcript_explicitly_requests_file_delivery(std::string_view transcript);

// Blocking: the paths as file objects (every path checked before the
// clipboard is touched).
Status write_file_objects_to_clipboard(platform::Clipboard& clipboard, const std::vector<std::filesystem::path>& paths);
// Re-opens every path safely and under the read policy of `data_dir`, then
// writes them, within kBundleLimit on `clock`; a bundle that ran out of time
// can no longer land afterwards. `race` is a test's swap before each open.
Status write_attachment_bundle_to_clipboard(std::shared_ptr<platform::Clipboard> clipboard,
                                            std::vector<std::filesystem::path> paths,
                                            const std::filesystem::path& data_dir, rt::Clock& clock,
                                            fs_safe::RaceHook race = {});

// Canonical standard base64 (RFC 4648, padded, no white space).
Result<std::string> decode_base64(std::string_view text);

class ClipboardTool final : public tool_registry::AgentTool {
 public:
  std::string_view name() const override { return "clipboard"; }
  types::ToolDefinition definition() const override;
  Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                    std::stop_token stop) const override;
  // write_file: the file put on the clipboard.
  std::optional<types::OutsideAction> outside_action(const nlohmann::json& arguments,
                                                     const types::ToolContext& context) const override;
};

}  // namespace agent::tools::clipboard
