#include "agent/tools/knowledge_assets.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/evidence.hpp"
#include "agent/fs_safe.hpp"
#include "agent/read_policy.hpp"
#include "agent/tools/file_tool_support.hpp"
#include "agent/tools/tool_schema.hpp"
#include "base/digest.hpp"
#include "base/image_sniff.hpp"
#include "base/unicode_text.hpp"
#include "memory/assets.hpp"

namespace agent::tools::knowledge_assets {
namespace {

using nlohmann::json;
using types::ToolResult;

// The largest note read for the model.
constexpr std::uint64_t kMaxNoteBytes = 16u << 20;

std::string trimmed_argument(const json& arguments, std::string_view key) {
  const std::string* value = file_tool::string_argument(arguments, key);
  return value ? std::string(unicode_text::trim(*value)) : std::string();
}

template <class F>
auto on_pool(F&& fn, std::string_view join_text) -> std::invoke_result_t<F> {
  auto future = rt::spawn_blocking(std::forward<F>(fn));
  try {
    return future.get();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{}{}", join_text, e.what()));
  }
}

std::string document(const std::string& location, std::string_view markdown, const json& attachments,
                     const std::vector<std::string>& warnings) {
  json doc = {{"attachments", attachments}, {"location", location}, {"markdown", markdown}, {"warnings", warnings}};
  return types::compact_json(doc);
}

struct Fitted {
  std::string output;
  bool truncated = false;
};

// The whole document when it fits the budget; else the longest body prefix
// (with the marker) that does, attachments and warnings always whole.
Fitted fit_to_budget(const std::string& location, const std::string& body, const json& attachments,
                     std::vector<std::string> warnings, std::uint64_t budget) {
  std::string whole = document(location, body, attachments, warnings);
  if (unicode_text::count_chars(whole) <= budget) return {std::move(whole), false};
  warnings.push_back("Knowledge note body was truncated; attachment refs and warnings remain complete.");
  Fitted fitted{document(location, "", attachments, warnings), true};
  std::size_t lo = 0;
  std::size_t hi = unicode_text::count_chars(body);
  while (lo <= hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    std::string candidate = document(location, file_tool::first_chars(body, mid) + std::string(kTruncationMarker),
                                     attachments, warnings);
    if (unicode_text::count_chars(candidate) <= budget) {
      fitted.output = std::move(candidate);
      lo = mid + 1;
    } else {
      if (mid == 0) break;
      hi = mid - 1;
    }
  }
  return fitted;
}

}  // namespace

types::ToolDefinition ReadKnowledgeFaqTool::definition() const {
  return {std::string(name()),
          "Read one FAQ knowledge note and discover its sendable attachments. Returns opaque attachment_ref values; "
          "use only those refs with inspect_knowledge_asset or respond(mode='reply_bundle').",
          tool_schema::object({{"location", types::ToolParameterSchema::string(
                                                "Knowledge-note location exactly as listed in the knowledge index, "
                                                "for example memory/knowledge/faq.md")}},
                              {"location"})};
}

Result<ToolResult> ReadKnowledgeFaqTool::execute(json arguments, const types::ToolContext& context,
                                                 std::stop_token) const {
  std::string location = trimmed_argument(arguments, "location");
  if (location.empty()) return fail("read_knowledge_note requires location");
  const auto& root = context.data_dir;
  // The note's text goes to the model: read under the read policy, as read_file would.
  auto read_note = [&](const std::filesystem::path& file) -> Result<std::string> {
    auto read = read_policy::read(file, root,
                                  {.max_size = kMaxNoteBytes,
                                   .places = read_policy::places(context.app.read_places.get(), root)});
    if (read) return std::move(read->bytes);
    if (!read.error().open_error) return std::unexpected(std::move(read.error().refusal));
    return std::unexpected(read.error().open_error->message());
  };
  auto note = on_pool([&] { return memory::assets::read_knowledge_note_with_assets(root, location, read_note); },
                      "Failed to join knowledge-note read: ");
  if (!note) return std::unexpected(note.error());
  std::size_t dropped = 0;
  if (note->attachments.size() > types::kMaxAttachmentCandidates) {
    dropped = note->attachments.size() - types::kMaxAttachmentCandidates;
    note->attachments.resize(types::kMaxAttachmentCandidates);
  }
  auto verified = on_pool(
      [&]() -> Result<std::vector<types::KnowledgeAttachmentCandidate>> {
        std::vector<types::KnowledgeAttachmentCandidate> out;
        for (const auto& attachment : note->attachments) {
          auto asset = memory::assets::resolve_knowledge_asset(root, attachment.relative_path);
          if (!asset) return std::unexpected(asset.error());
          out.push_back({note->location, asset->asset.relative_path, asset->path.string(), asset->asset.display_name,
                         asset->asset.media_type,
                         std::string(memory::assets::serialize_knowledge_asset_kind(asset->asset.kind)),
                         asset->asset.size});
        }
        return out;
      },
      "Failed to join knowledge-attachment validation: ");
  if (!verified) return std::unexpected(verified.error());
  auto summaries = types::assign_knowledge_attachment_refs(*context.attachment_ledger, std::move(*verified));
  if (!summaries) return std::unexpected(summaries.error());
  std::vector<std::string> warnings = note->warnings;
  if (dropped > 0) {
    warnings.push_back(fmt::format(
        "Only the first {} attachments received sendable refs; {} additional attachment(s) were omitted.",
        types::kMaxAttachmentCandidates, dropped));
  }
  json attachments = json::array();
  for (const auto& s : *summaries) {
    attachments.push_back({{"attachment_ref", s.attachment_ref},
                           {"display_name", s.display_name},
                           {"kind", s.kind},
                           {"media_type", s.media_type},
                           {"size_bytes", s.size_bytes}});
  }
  Fitted fitted = fit_to_budget(note->location, note->content, attachments, std::move(warnings),
                                context.read_file_max_output_chars);
  ToolResult result;
  result.title = "Knowledge FAQ";
  result.output = std::move(fitted.output);
  result.preview = fmt::format("FAQ with {} attachment(s)", summaries->size());
  result.metadata = json{{"attachment_count", summaries->size()}};
  result.truncated = fitted.truncated;
  return result;
}

Result<std::string> validate_inspectable_image(std::string_view bytes, std::string_view expected_media_type) {
  auto format = image_sniff::recognise(bytes);
  if (!format) return fail("Attachment is not a supported raster image");
  using image_sniff::Format;
  if (*format != Format::Png && *format != Format::Jpeg && *format != Format::Gif && *format != Format::Webp) {
    return fail(
        "This image type cannot be inspected; PNG, JPEG, GIF, and WebP are supported. The attachment can still be "
        "sent as a file.");
  }
  std::string_view type = image_sniff::media_type(*format);
  if (type != expected_media_type) return fail("Attachment image type changed during validation");
  auto size = image_sniff::dimensions(bytes, *format);
  if (!size) return fail("Failed to read raster image dimensions");
  if (static_cast<std::uint64_t>(size->width) * size->height > kMaxInspectPixels) {
    return fail(fmt::format(
        "Image dimensions exceed the {} pixel inspection limit. The attachment can still be sent as a file.",
        kMaxInspectPixels));
  }
  return std::string(type);
}

types::ToolDefinition InspectKnowledgeAssetTool::definition() const {
  return {std::string(name()),
          "Inspect a previously discovered FAQ image only when its visual contents are needed. Sending a known "
          "attachment does not require inspection.",
          tool_schema::object({{"attachment_ref", types::ToolParameterSchema::string(
                                                      "Opaque attachment_ref returned by read_knowledge_note in this "
                                                      "run")}},
                              {"attachment_ref"})};
}

Result<ToolResult> InspectKnowledgeAssetTool::execute(json arguments, const types::ToolContext& context,
                                                      std::stop_token) const {
  std::string ref = trimmed_argument(arguments, "attachment_ref");
  if (ref.empty()) return fail("inspect_knowledge_asset requires attachment_ref");
  auto entry = types::resolve_attachment_ref(*context.attachment_ledger, ref);
  if (!entry) return std::unexpected(entry.error());
  const auto& candidate = entry->candidate;
  if (candidate.kind != "image" && !candidate.media_type.starts_with("image/")) {
    return fail("This version can inspect images only; the attachment can still be sent as a file.");
  }
  if (candidate.size > kMaxInspectBytes) {
    return fail(fmt::format("Image is too large to inspect ({} bytes; max {} bytes). It can still be sent as a file.",
                            candidate.size, kMaxInspectBytes));
  }
  struct Inspected {
    std::string bytes;
    std::string media_type;
  };
  const auto& root = context.data_dir;
  auto inspected = on_pool(
      [&]() -> Result<Inspected> {
        auto asset = memory::assets::resolve_knowledge_asset(root, candidate.relative_path);
        if (!asset) return std::unexpected(asset.error());
        auto read = read_policy::read(
            asset->path, root,
            {.max_size = kMaxInspectBytes, .places = read_policy::places(context.app.read_places.get(), root)});
        if (!read) {
          const auto& error = read.error().open_error;
          if (!error) return std::unexpected(read.error().refusal);
          using Kind = fs_safe::SafeOpenError::Kind;
          if (error->kind == Kind::Io) return fail(fmt::format("Failed to read image: {}", error->message()));
          return fail(fmt::format("Failed to safely open image: {}", error->message()));
        }
        auto type = validate_inspectable_image(read->bytes, asset->asset.media_type);
        if (!type) return std::unexpected(type.error());
        return Inspected{std::move(read->bytes), std::move(*type)};
      },
      "Failed to join image inspection: ");
  if (!inspected) return std::unexpected(inspected.error());
  json description = {{"attachment_ref", ref},
                      {"display_name", candidate.display_name},
                      {"media_type", inspected->media_type},
                      {"message", "Image attached to this tool result for visual inspection."},
                      {"size_bytes", inspected->bytes.size()}};
  ToolResult result;
  result.title = "Knowledge image";
  result.output = types::compact_json(description);
  result.preview = fmt::format("Inspect image: {}", candidate.display_name);
  // The bytes' own type, so a PNG reaches the model as a PNG.
  result.metadata = json{{"images", json::array({{{"image_base64", digest::base64(inspected->bytes)},
                                                  {"mime", inspected->media_type}}})}};
  return result;
}

}  // namespace agent::tools::knowledge_assets
