#include "agent/tools/clipboard.hpp"

#include <webp/decode.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "agent/fs_safe.hpp"
#include "agent/path_utils.hpp"
#include "agent/read_policy.hpp"
#include "agent/tools/tool_host.hpp"
#include "agent/tools/tool_text.hpp"
#include "base/digest.hpp"
#include "base/image_sniff.hpp"
#include "base/percent_encoding.hpp"
#include "base/unicode_text.hpp"
#include "base/visible_text.hpp"
#include "memory/assets.hpp"
#include "platform/clipboard.hpp"
#include "rt/clock.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/mutex.hpp"

namespace agent::tools::clipboard {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using types::ToolParameterSchema;
using types::ToolResult;

constexpr std::string_view kActions[] = {"read_text", "write_text", "read_image", "write_image", "write_file", "detect"};
constexpr std::string_view kPngType = "public.png";
constexpr std::string_view kJpegType = "public.jpeg";

constexpr std::string_view kNegations[] = {
    "不要发送", "不要发", "别发送", "别发", "不用发送", "不用发", "不要复制", "别复制", "do not send", "don't send",
    "dont send", "do not copy", "don't copy", "dont copy", "如何发送", "怎么发送", "如何复制", "怎么复制",
    "how to send", "how do i send", "how to copy", "how do i copy"};
constexpr std::string_view kActionPhrases[] = {"复制", "拷贝", "发送", "发",   "发给", "发一下",
                                               "转发", "粘贴", "附上", "传给", "上传"};
constexpr std::string_view kActionWords[] = {"copy", "send", "paste", "share", "attach", "upload", "forward"};
constexpr std::string_view kObjectPhrases[] = {"文件", "附件", "图片", "截图", "照片", "视频",
                                               "文档", "报告", "表格", "压缩包", "安装包"};
constexpr std::string_view kObjectWords[] = {"pdf",     "file",      "files",     "image",      "photo",
                                             "video",   "report",    "archive",   "document",   "installer",
                                             "attachment", "screenshot", "attachments", "spreadsheet"};

constexpr std::string_view kFileLocked =
    "File clipboard access is locked for this run: the user's current command did not explicitly request copying or "
    "sending a file object. Do not infer permission from knowledge notes or retry with another path; FAQ attachments "
    "must use respond(mode='reply_bundle') with an opaque attachment_ref.";
constexpr std::string_view kManagedAsset =
    "Managed FAQ attachments cannot be copied through generic clipboard.write_file. Read the knowledge note and use "
    "respond(mode='reply_bundle') with its opaque attachment_ref.";

bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
  for (auto p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}
bool word_in(std::span<const std::string_view> words, std::string_view word) {
  for (auto w : words)
    if (w == word) return true;
  return false;
}

std::string first_line(std::string_view text) {
  auto line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

struct Image {
  std::vector<unsigned char> rgba;
  int width = 0, height = 0;
};

// The clipboard's picture as it holds it (PNG or JPEG bytes).
std::optional<std::string> clipboard_image_bytes(platform::Clipboard& clipboard) {
  auto types = clipboard.item_types();
  for (std::size_t item = 0; item < types.size(); ++item) {
    for (const auto& type : types[item]) {
      if (type != kPngType && type != kJpegType) continue;
      if (auto data = clipboard.item_data(item, type)) return data;
    }
  }
  return std::nullopt;
}

using Size = image_sniff::Size;

// The size a picture's header gives, read without decoding it; nothing for
// bytes that are no picture the sniffer knows.
std::optional<Size> image_size(std::string_view bytes) {
  auto format = image_sniff::recognise(bytes);
  if (!format) return std::nullopt;
  return image_sniff::dimensions(bytes, *format);
}

bool too_many_pixels(Size size) {
  return static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height) > kMaxImagePixels;
}

std::string too_large_text(Size size) {
  return fmt::format("image too large: {}x{} pixels (max {} pixels)", size.width, size.height, kMaxImagePixels);
}

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// RGBA pixels of a PNG, JPEG, GIF, BMP or WebP picture of at most
// kMaxImagePixels: its header's size is checked before anything is decoded,
// since a small file can ask for gigabytes.
Result<Image> decode_image(std::string_view bytes) {
  auto size = image_size(bytes);
  if (size && too_many_pixels(*size)) return std::unexpected(too_large_text(*size));
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(std::string("image data too large"));
  }
  Image image;
  auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (image_sniff::recognise(bytes) == image_sniff::Format::Webp) {
    uint8_t* pixels = WebPDecodeRGBA(data, bytes.size(), &image.width, &image.height);
    if (!pixels) return std::unexpected(std::string("invalid WebP data"));
    image.rgba.assign(pixels, pixels + static_cast<std::size_t>(image.width) * image.height * 4);
    WebPFree(pixels);
    return image;
  }
  int channels = 0;
  unsigned char* pixels =
      stbi_load_from_memory(data, static_cast<int>(bytes.size()), &image.width, &image.height, &channels, 4);
  if (!pixels) return std::unexpected(std::string(stbi_failure_reason()));
  // A size the header did not tell is checked once the decoder knows it.
  const Size decoded{static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height)};
  if (too_many_pixels(decoded)) {
    stbi_image_free(pixels);
    return std::unexpected(too_large_text(decoded));
  }
  image.rgba.assign(pixels, pixels + static_cast<std::size_t>(image.width) * image.height * 4);
  stbi_image_free(pixels);
  return image;
}

std::string file_uri(const fs::path& path) {
  std::string uri = "file://";
  for (const auto& part : path) {
    if (part == "/") continue;
    uri += "/" + percent_encoding::encode_path_segment(part.string());
  }
  return uri;
}

ToolResult make_result(std::string_view action, std::string output, std::string preview) {
  ToolResult result;
  result.title = fmt::format("clipboard: {}", action);
  result.output = std::move(output);
  result.preview = std::move(preview);
  return result;
}

}  // namespace

std::string preview_truncate(std::string_view text, std::size_t limit) { return truncate_chars(text, limit); }

std::vector<std::string_view> split_request_words(std::string_view lower_text) { return ascii_words(lower_text); }

bool transcript_explicitly_requests_file_delivery(std::string_view transcript) {
  auto text = unicode_text::to_lower(unicode_text::trim(transcript));
  if (text.empty() || contains_any(text, kNegations)) return false;
  auto words = split_request_words(text);
  bool action = contains_any(text, kActionPhrases);
  for (auto w : words) action = action || word_in(kActionWords, w);
  if (!action) return false;
  if (contains_any(text, kObjectPhrases)) return true;
  for (auto w : words)
    if (word_in(kObjectWords, w)) return true;
  return path_utils::transcript_references_host_file(text);
}

Result<std::string> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::unexpected(std::string("invalid length"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = value(c)) < 0) return std::unexpected(fmt::format("invalid byte at offset {}", i + k));
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Canonical: the bits a padded group leaves unused must be zero.
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xF)))
      return std::unexpected(fmt::format("non-canonical trailing bits at offset {}", i));
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

Status write_file_objects_to_clipboard(platform::Clipboard& clipboard, const std::vector<fs::path>& paths) {
  std::string uri_list, gnome = "copy";
  for (const auto& path : paths) {
    const auto& text = path.native();
    if (!unicode_text::is_valid_utf8(text)) return fail("Path contains non-UTF-8 characters");
    if (text.find('\0') != std::string::npos) return fail("Path contains an embedded null byte");
    auto uri = file_uri(path);
    uri_list += uri + "\r\n";
    gnome += "\n" + uri;
  }
  if (!clipboard.declare_types({std::string(kFileUrlType), std::string(kGnomeCopiedFilesType)}) ||
      !clipboard.set_data(std::string(kFileUrlType), uri_list) ||
      !clipboard.set_data(std::string(kGnomeCopiedFilesType), gnome))
    return fail("Failed to write attachment group to the clipboard");
  return {};
}

Status write_attachment_bundle_to_clipboard(std::shared_ptr<platform::Clipboard> clipboard,
                                            std::vector<fs::path> paths, const fs::path& data_dir,
                                            rt::Clock& clock, fs_safe::RaceHook race) {
  if (paths.empty()) return fail("Attachment bundle is empty");
  // 0 running, 1 the worker writes, 2 the caller gave up: exactly one side wins.
  struct Shared {
    std::atomic<int> state{0};
    rt::Mutex mutex;
    rt::CondVar ready;
    std::optional<Status> outcome GUARDED_BY(mutex);
    std::stop_source done;
  };
  auto shared = std::make_shared<Shared>();
  const auto deadline = clock.now() + kBundleLimit;
  // On the blocking pool: the wait below keeps its own limit on the clock.
  (void)rt::spawn_blocking([shared, clipboard, paths = std::move(paths), data_dir, race = std::move(race)] {
    auto finish = [&](Status status) {
      {
        rt::MutexLock lock(shared->mutex);
        shared->outcome = std::move(status);
      }
      shared->ready.notify_all();
      shared->done.request_stop();
    };
    std::vector<fs::path> checked;
    for (const auto& path : paths) {
      // What lands on the clipboard is judged now, as the file it is now.
      auto opened = read_policy::open(path, data_dir, std::nullopt, {}, race);
      if (!opened) {
        const auto& why = opened.error();
        return finish(fail("An attachment is no longer safe to copy: " +
                           (why.open_error ? why.open_error->message() : why.refusal)));
      }
      checked.push_back(opened->path());
    }
    int expected = 0;
    if (!shared->state.compare_exchange_strong(expected, 1)) return;  // too late: nothing lands
    finish(write_file_objects_to_clipboard(*clipboard, checked));
  });
  if (clock.sleep_until(deadline, shared->done.get_token())) {
    int expected = 0;
    if (shared->state.compare_exchange_strong(expected, 2))
      return fail("Copying the attachment to the clipboard timed out. Please try again.");
  }
  // Either finished, or the write had already begun and its outcome follows.
  rt::UniqueLock lock(shared->mutex);
  shared->ready.wait(lock, [&]() REQUIRES(shared->mutex) { return shared->outcome.has_value(); });
  return *shared->outcome;
}

types::ToolDefinition ClipboardTool::definition() const {
  constexpr std::string_view kDescription =
      "Read or write the system clipboard.\n"
      "\n"
      "ACTIONS:\n"
      "- 'read_text': read clipboard text content.\n"
      "- 'write_text': write text to clipboard (requires 'text').\n"
      "- 'read_image': read clipboard image as base64 JPEG.\n"
      "- 'write_image': write base64-encoded image to clipboard (requires 'image').\n"
      "- 'write_file': copy a FILE OBJECT to the clipboard (requires 'path'). Pasting into Finder / WeChat / email "
      "yields a file attachment (NOT text content). Use this when the user says \"\u590d\u5236\u8fd9\u4e2a\u6587\u4ef6"
      "\u5230\u526a\u8d34\u677f\" / \"copy this file\" \u2014 it's a file URI reference like Finder's Cmd+C, not the "
      "file's bytes.\n"
      "- 'detect': detect clipboard content type (text, image, or empty).\n"
      "\n"
      "Text vs file object disambiguation: user says \"\u590d\u5236\u6587\u4ef6\u5185\u5bb9\" / \"copy the content\" "
      "\u2192 write_text; user says \"\u590d\u5236\u6587\u4ef6\" / \"copy this file\" (to attach it somewhere) \u2192 "
      "write_file.";
  return {"clipboard", std::string(kDescription),
          parameters_schema(
              {{"action", ToolParameterSchema::string_enum(
                              "Action to perform on the system clipboard",
                              {"read_text", "write_text", "read_image", "write_image", "write_file", "detect"})},
               {"text", ToolParameterSchema::string("Text content (required for write_text)")},
               {"image", ToolParameterSchema::string(
                             "Base64-encoded image data (required for write_image, supports PNG/JPEG/WebP)")},
               {"path", ToolParameterSchema::string(
                            "File path (required for write_file). Accepts absolute path, ~/..., relative path "
                            "(resolved to $HOME), or memory/... / skills/... shortcut prefixes.")}},
              {"action"})};
}

namespace {

// The file write_file would put on the clipboard, after the gates of the run
// and the read policy's places; the refusal text otherwise.
Result<fs::path> file_to_copy(const std::string& path, const types::ToolContext& context) {
  if (context.enforce_transcript_gates &&
      !transcript_explicitly_requests_file_delivery(context.user_command.value_or("")))
    return std::unexpected(std::string(kFileLocked));
  auto resolved = path_utils::resolve_path(path, context.data_dir, false);
  if (!resolved) return std::unexpected(resolved.error().display());
  std::optional<fs::path> file;
  if (auto* m = std::get_if<path_utils::resolved::Memory>(&*resolved)) {
    if (context.enforce_transcript_gates && memory::assets::is_managed_knowledge_asset_path(context.data_dir, m->path))
      return std::unexpected(std::string(kManagedAsset));
    file = m->path;
  } else if (auto* s = std::get_if<path_utils::resolved::Skills>(&*resolved)) {
    file = s->path;
  } else if (auto* h = std::get_if<path_utils::resolved::Host>(&*resolved)) {
    file = h->path;
  }
  if (!file)
    return std::unexpected(fmt::format("clipboard.write_file requires a real file path (got virtual path: {}). For "
                                       "text content use clipboard.write_text; for images use write_image.",
                                       path));
  switch (read_policy::place_of(*file, context.data_dir)) {
    case read_policy::Place::Protected: return std::unexpected(std::string(read_policy::kProtectedText));
    case read_policy::Place::ConfigFile: return std::unexpected(std::string(read_policy::kConfigFileText));
    case read_policy::Place::Ordinary: break;
  }
  return *file;
}

}  // namespace

std::optional<types::OutsideAction> ClipboardTool::outside_action(const json& arguments,
                                                                  const types::ToolContext& context) const {
  if (string_argument(arguments, "action") != "write_file") return std::nullopt;
  auto path = string_argument(arguments, "path");
  if (!path) return std::nullopt;
  auto file = file_to_copy(*path, context);
  if (!file) return std::nullopt;
  return types::OutsideAction{types::ActionKind::ClipboardFile, "copy", file->string()};
}

Result<ToolResult> ClipboardTool::execute(json arguments, const types::ToolContext& context, std::stop_token) const {
  auto action = string_argument(arguments, "action");
  if (!action) return std::unexpected(tool_error_result("Missing required parameter: action"));
  bool known = false;
  for (auto a : kActions) known = known || *action == a;
  if (!known)
    return std::unexpected(fmt::format(
        "Unknown action '{}'. Must be one of: read_text, write_text, read_image, write_image, write_file, detect.",
        *action));
  auto required = [&](const char* key) -> Result<std::string> {
    auto value = string_argument(arguments, key);
    if (!value) return std::unexpected(fmt::format("Missing required parameter '{}' for {}", key, *action));
    return *value;
  };
  std::shared_ptr<platform::Clipboard> board = context.app.tools ? context.app.tools->clipboard : nullptr;
  if (!board) return std::unexpected(std::string("The clipboard is not available on this desktop"));

  if (*action == "read_text") {
    auto text = board->read_text();
    if (!text || text->empty())
      return make_result(*action, "Clipboard is empty (no text content).", "empty");
    auto preview = fmt::format("{} chars: {}", unicode_text::count_chars(*text),
                               preview_truncate(first_lines(*text, 3), 60));
    return make_result(*action, *text, std::move(preview));
  }
  if (*action == "write_text") {
    auto text = required("text");
    if (!text) return std::unexpected(text.error());
    if (text->size() > kMaxTextBytes)
      return std::unexpected(fmt::format("Text too large: {} bytes (max {} bytes / {} KB)", text->size(),
                                         kMaxTextBytes, kMaxTextBytes / 1024));
    // Pasted elsewhere as it reads: nothing hidden in what draws as nothing.
    *text = visible_text::for_another_application(*text);
    if (!board->write_text(*text))
      return std::unexpected(std::string("Failed to write to clipboard: the clipboard refused the text"));
    auto chars = unicode_text::count_chars(*text);
    return make_result(*action, fmt::format("Clipboard updated ({} chars)", chars), fmt::format("Wrote {} chars", chars));
  }
  if (*action == "read_image") {
    auto bytes = clipboard_image_bytes(*board);
    if (!bytes) return std::unexpected(std::string("No image in clipboard (clipboard may contain text or be empty)"));
    if (auto size = image_size(*bytes); size && too_many_pixels(*size)) {
      return std::unexpected(fmt::format("Clipboard image too large: {}x{} pixels (max {} pixels)", size->width,
                                         size->height, kMaxImagePixels));
    }
    auto image = decode_image(*bytes);
    if (!image || image->width <= 0 || image->height <= 0 || image->rgba.empty())
      return std::unexpected(std::string("Clipboard image is empty or invalid"));
    std::vector<unsigned char> rgb;
    rgb.reserve(image->rgba.size() / 4 * 3);
    for (std::size_t i = 0; i + 3 < image->rgba.size(); i += 4) rgb.insert(rgb.end(), {image->rgba[i], image->rgba[i + 1], image->rgba[i + 2]});
    std::string jpeg;
    if (!stbi_write_jpg_to_func(&append_bytes, &jpeg, image->width, image->height, 3, rgb.data(), 85) || jpeg.empty())
      return std::unexpected(std::string("Failed to encode clipboard image as JPEG: encoder error"));
    auto encoded = digest::base64(jpeg);
    auto result = make_result(*action,
                              fmt::format("Clipboard image captured ({}x{}).\nImage data: [base64 JPEG, {} bytes]",
                                          image->width, image->height, encoded.size()),
                              fmt::format("{}x{} image", image->width, image->height));
    result.metadata = json{{"image_base64", std::move(encoded)}, {"mime", "image/jpeg"}};
    return result;
  }
  if (*action == "write_image") {
    auto argument = required("image");
    if (!argument) return std::unexpected(argument.error());
    std::string_view payload = *argument;
    if (payload.size() > 4 && payload.starts_with("data:"))
      if (auto comma = payload.find(','); comma != std::string_view::npos) payload.remove_prefix(comma + 1);
    auto bytes = decode_base64(payload);
    if (!bytes) return std::unexpected("Invalid base64 image data: " + bytes.error());
    if (bytes->size() > kMaxImageBytes)
      return std::unexpected(fmt::format("Image too large: {} bytes (max {} MB)", bytes->size(), kMaxImageBytes >> 20));
    auto image = decode_image(*bytes);
    if (!image) return std::unexpected("Failed to decode image: " + image.error());
    std::string png;
    if (!stbi_write_png_to_func(&append_bytes, &png, image->width, image->height, 4, image->rgba.data(),
                                image->width * 4) ||
        !board->declare_types({std::string(kPngType)}) || !board->set_data(std::string(kPngType), png))
      return std::unexpected(std::string("Failed to write image to clipboard: the clipboard refused the image"));
    return make_result(*action, fmt::format("Image written to clipboard ({}x{})", image->width, image->height),
                       fmt::format("Wrote {}x{} image", image->width, image->height));
  }
  if (*action == "write_file") {
    auto path = required("path");
    if (!path) return std::unexpected(path.error());
    auto file = file_to_copy(*path, context);
    if (!file) return std::unexpected(file.error());
    using Kind = fs_safe::SafeOpenError::Kind;
    auto opened = read_policy::open(*file, context.data_dir);
    if (!opened) {
      if (!opened.error().open_error) return std::unexpected(opened.error().refusal);
      const auto& e = *opened.error().open_error;
      switch (e.kind) {
        case Kind::NotFound: return std::unexpected(fmt::format("File not found: {}", *path));
        case Kind::Symlink:
          return std::unexpected(fmt::format(
              "Symlink blocked: {}. Cannot copy a symlink as a file object \u2014 specify the target directly.", *path));
        case Kind::NotRegularFile:
          return std::unexpected(fmt::format(
              "Not a regular file: {}. clipboard.write_file only supports files (not directories).", *path));
        case Kind::IdentityChanged:
          return std::unexpected(fmt::format("Path identity changed during stat: {} (possible TOCTOU)", *path));
        default: return std::unexpected(fmt::format("Failed to stat file: {}", e.message()));
      }
    }
    auto canonical = opened->path();
    rt::Clock& clock = context.app.clock ? *context.app.clock : rt::default_clock();
    auto written = write_attachment_bundle_to_clipboard(board, {canonical}, context.data_dir, clock, context.file_race);
    if (!written) return std::unexpected(written.error());
    auto name = canonical.filename().string();
    if (!unicode_text::is_valid_utf8(name)) name = *path;
    return make_result(*action,
                       fmt::format("Copied file object to clipboard: {}. Paste into Finder / WeChat / email to get the "
                                   "file as an attachment.",
                                   name),
                       fmt::format("Copied file: {}", name));
  }
  // detect
  auto text = board->read_text();
  if (text && text->empty()) text.reset();
  // Only the picture's size is shown: its pixels are not decoded.
  std::optional<Size> image;
  if (auto bytes = clipboard_image_bytes(*board)) image = image_size(*bytes).value_or(Size{});
  std::string type, detail;
  if (!text && !image) {
    type = "empty";
    detail = "Clipboard is empty";
  } else if (!text) {
    type = "image";
    detail = fmt::format("{}x{}", image->width, image->height);
  } else if (!image) {
    type = "text";
    detail = fmt::format("{} chars (preview: {})", unicode_text::count_chars(*text),
                         preview_truncate(first_line(*text), 60));
  } else {
    type = "text+image";
    detail = fmt::format("Text: {} chars (preview: {})\nImage: {}x{}", unicode_text::count_chars(*text),
                         preview_truncate(first_line(*text), 40), image->width, image->height);
  }
  return make_result(*action, fmt::format("Content type: {}\n{}", type, detail), type);
}

}  // namespace agent::tools::clipboard
