// Knowledge notes as a language model may see them, and the attachments a
// note can send.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>

#include "base/percent_encoding.hpp"
#include "base/unicode_text.hpp"
#include "config/text.hpp"
#include "memory/assets.hpp"
#include "memory/assets_detail.hpp"
#include "memory/parser.hpp"

namespace memory::assets {

namespace detail {

namespace {

int on_enter_block(MD_BLOCKTYPE type, void* detail, void* user) {
  static_cast<MarkdownVisitor*>(user)->enter_block(type, detail);
  return 0;
}
int on_leave_block(MD_BLOCKTYPE type, void* detail, void* user) {
  static_cast<MarkdownVisitor*>(user)->leave_block(type, detail);
  return 0;
}
int on_enter_span(MD_SPANTYPE type, void* detail, void* user) {
  static_cast<MarkdownVisitor*>(user)->enter_span(type, detail);
  return 0;
}
int on_leave_span(MD_SPANTYPE type, void* detail, void* user) {
  static_cast<MarkdownVisitor*>(user)->leave_span(type, detail);
  return 0;
}
int on_text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* user) {
  static_cast<MarkdownVisitor*>(user)->text(type, std::string_view(text, size));
  return 0;
}

struct NamedEntity {
  std::string_view name;
  std::string_view text;
};

constexpr std::array<NamedEntity, 11> kNamedEntities = {{
    {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\u00A0"},
    {"copy", "\u00A9"}, {"reg", "\u00AE"}, {"hellip", "\u2026"}, {"mdash", "\u2014"}, {"ndash", "\u2013"},
}};

constexpr std::string_view kReplacementChar = "\uFFFD";

}  // namespace

void walk_markdown(std::string_view markdown, MarkdownVisitor& visitor) {
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = 0;
  parser.enter_block = on_enter_block;
  parser.leave_block = on_leave_block;
  parser.enter_span = on_enter_span;
  parser.leave_span = on_leave_span;
  parser.text = on_text;
  md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &visitor);
}

std::string decode_entity(std::string_view entity) {
  if (entity.size() < 3 || entity.front() != '&' || entity.back() != ';') return std::string(entity);
  std::string_view body = entity.substr(1, entity.size() - 2);
  if (body.starts_with('#')) {
    bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return std::string(entity);
    char32_t value = 0;
    for (char c : digits) {
      int d = (c >= '0' && c <= '9') ? c - '0' : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                              : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                                               : -1;
      if (d < 0) return std::string(entity);
      value = value * (hex ? 16 : 10) + static_cast<char32_t>(d);
      if (value > 0x10FFFF) value = 0x110000;
    }
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::string(kReplacementChar);
    return unicode_text::encode_utf8(std::u32string(1, value));
  }
  for (const auto& e : kNamedEntities) {
    if (e.name == body) return std::string(e.text);
  }
  return std::string(entity);
}

std::string attribute_text(const MD_ATTRIBUTE& attribute) {
  std::string out;
  if (attribute.text == nullptr || attribute.substr_offsets == nullptr) return out;
  for (std::size_t i = 0; attribute.substr_offsets[i] < attribute.size; ++i) {
    std::string_view piece(attribute.text + attribute.substr_offsets[i],
                           attribute.substr_offsets[i + 1] - attribute.substr_offsets[i]);
    switch (attribute.substr_types[i]) {
      case MD_TEXT_ENTITY: out += decode_entity(piece); break;
      case MD_TEXT_NULLCHAR: out += kReplacementChar; break;
      default: out += piece;
    }
  }
  return out;
}

}  // namespace detail

namespace {

constexpr std::string_view kHiddenMarker = "[引用已隐藏]";
constexpr std::string_view kUnavailableSuffix = "（引用不可用）";
constexpr std::string_view kAttachmentLabel = "附件";
constexpr std::string_view kImageLabel = "图片";
constexpr std::string_view kUnverifiedWarning =
    "A managed attachment reference could not be verified and was omitted from sendable attachments.";

// Decodes the escapes that are well formed; keeps the text when the result
// is not UTF-8.
std::string percent_decode_lenient(std::string_view text) {
  std::string out = percent_encoding::decode_lenient(text);
  if (!unicode_text::is_valid_utf8(out)) return std::string(text);
  return out;
}

bool has_dot_dot_segment(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string_view rest = text;
  while (true) {
    auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<std::string> scheme_of(std::string_view d) {
  if (d.empty() || !is_ascii_letter(d[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < d.size() && (is_ascii_letter(d[i]) || (d[i] >= '0' && d[i] <= '9') || d[i] == '+' || d[i] == '.' ||
                          d[i] == '-')) {
    ++i;
  }
  if (i >= d.size() || d[i] != ':') return std::nullopt;
  return config::text::ascii_lower(d.substr(0, i));
}

// Whether a link destination or label may be shown to the model.
bool reference_usable(std::string_view text, bool image) {
  std::string_view t = config::text::trim(text);
  if (t.empty()) return true;
  if (detail::has_control(t)) return false;
  if (is_managed_asset_reference(t)) {
    return !has_dot_dot_segment(percent_decode_lenient(t)) && parse_managed_asset_reference(t).has_value();
  }
  std::string decoded = percent_decode_lenient(t);
  std::string_view d = config::text::trim(decoded);
  if (percent_encoding::has_escape(d)) return false;
  if (d.starts_with('/') || d.starts_with('\\') || d.starts_with("~/") || d.starts_with("~\\")) return false;
  if (d.size() >= 3 && is_ascii_letter(d[0]) && d[1] == ':' && (d[2] == '/' || d[2] == '\\')) return false;
  if (has_dot_dot_segment(std::string(d))) return false;
  auto scheme = scheme_of(d);
  if (!scheme) return !image;
  if (*scheme == "http" || *scheme == "https") return true;
  if (*scheme == "mailto" || *scheme == "tel") return !image;
  return false;
}

struct Pattern {
  pcre2_code* code = nullptr;
};

struct Patterns {
  Pattern authority, dangerous, encoded, local_path;
};

pcre2_code* compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                                   &error, &offset, nullptr);
  if (code != nullptr) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

// Compiled once per process; never freed.
const Patterns& patterns() {
  static const Patterns kPatterns{
      {compile(R"((?i)\b([a-z][a-z0-9+.-]*):/{2}[^\s<>\"']+)")},
      {compile(R"((?i)\b(?:file|data|blob|javascript):[^\s<>\"']+)")},
      {compile(R"((?i)\b(?:file|data|blob|javascript)%(?:25)*3a[^\s<>\"']*)")},
      {compile(R"((?im)(^|[\s(\[{])((?:~[/\\]|\.\.[/\\]|\.[/\\]\.?assets[/\\]|[a-z]:[/\\]|/(?:users|home|private|tmp|var|etc|opt|applications|volumes|library|system)/)[^\s<>\"']+))")},
  };
  return kPatterns;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Replaces every match: `replace` gets the subject and the ovector of a match.
template <class F>
std::string replace_all(const Pattern& pattern, const std::string& subject, F&& replace) {
  if (pattern.code == nullptr) return subject;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create_from_pattern(pattern.code, nullptr));
  std::string out;
  PCRE2_SIZE start = 0;
  PCRE2_SIZE copied = 0;
  while (start <= subject.size()) {
    int rc = pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                         data.get(), nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    out.append(subject, copied, ov[0] - copied);
    out += replace(std::string_view(subject), ov);
    copied = ov[1];
    start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
  }
  out.append(subject, copied, std::string::npos);
  return out;
}

std::string hide_references(std::string text) {
  const Patterns& p = patterns();
  text = replace_all(p.authority, text, [](std::string_view s, const PCRE2_SIZE* ov) {
    std::string scheme = config::text::ascii_lower(s.substr(ov[2], ov[3] - ov[2]));
    if (scheme == "http" || scheme == "https") return std::string(s.substr(ov[0], ov[1] - ov[0]));
    return std::string(kHiddenMarker);
  });
  auto hide = [](std::string_view, const PCRE2_SIZE*) { return std::string(kHiddenMarker); };
  text = replace_all(p.dangerous, text, hide);
  text = replace_all(p.encoded, text, hide);
  return replace_all(p.local_path, text, [](std::string_view s, const PCRE2_SIZE* ov) {
    return std::string(s.substr(ov[2], ov[3] - ov[2])) + std::string(kHiddenMarker);
  });
}

constexpr std::array<std::string_view, 5> kHidingElements = {"script", "style", "template", "object", "iframe"};

class Projection : public detail::MarkdownVisitor {
 public:
  std::string result() { return hide_references(std::string(config::text::trim(out_))); }

  void enter_block(MD_BLOCKTYPE type, void* detail) override {
    if (type == MD_BLOCK_HTML) ++html_blocks_;
    if (suppressed()) return;
    switch (type) {
      case MD_BLOCK_H: top(std::string(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level, '#') + " "); break;
      case MD_BLOCK_CODE: top("```\n"); break;
      case MD_BLOCK_LI: top("- "); break;
      case MD_BLOCK_HR: top("\n---\n"); break;
      default: break;
    }
  }

  void leave_block(MD_BLOCKTYPE type, void*) override {
    if (type == MD_BLOCK_HTML && html_blocks_ > 0) --html_blocks_;
    if (suppressed()) return;
    switch (type) {
      case MD_BLOCK_H:
      case MD_BLOCK_P: top("\n\n"); break;
      case MD_BLOCK_CODE:
        if (links_.empty()) {
          if (!ends_with_newline()) out_ += '\n';
          out_ += "```\n\n";
        }
        break;
      case MD_BLOCK_LI:
        if (links_.empty() && !ends_with_newline()) out_ += '\n';
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL: top("\n"); break;
      default: break;
    }
  }

  void enter_span(MD_SPANTYPE type, void* detail) override {
    if (suppressed()) return;
    switch (type) {
      case MD_SPAN_EM: top("*"); break;
      case MD_SPAN_STRONG: top("**"); break;
      case MD_SPAN_CODE: top("`"); break;
      case MD_SPAN_A: links_.push_back({detail::attribute_text(static_cast<MD_SPAN_A_DETAIL*>(detail)->href), {}, false}); break;
      case MD_SPAN_IMG: links_.push_back({detail::attribute_text(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src), {}, true}); break;
      default: break;
    }
  }

  void leave_span(MD_SPANTYPE type, void*) override {
    if (suppressed()) return;
    switch (type) {
      case MD_SPAN_EM: top("*"); break;
      case MD_SPAN_STRONG: top("**"); break;
      case MD_SPAN_CODE: top("`"); break;
      case MD_SPAN_A:
      case MD_SPAN_IMG: close_link(); break;
      default: break;
    }
  }

  void text(MD_TEXTTYPE type, std::string_view text) override {
    if (type == MD_TEXT_HTML) {
      if (html_blocks_ == 0) inline_html(text);
      return;
    }
    if (suppressed()) return;
    switch (type) {
      case MD_TEXT_BR:
      case MD_TEXT_SOFTBR: write("\n"); break;
      case MD_TEXT_ENTITY: write(detail::decode_entity(text)); break;
      case MD_TEXT_NULLCHAR: write("\uFFFD"); break;
      default: write(text); break;
    }
  }

 private:
  struct OpenLink {
    std::string destination;
    std::string label;
    bool image;
  };

  bool suppressed() const { return depth_ > 0; }
  bool ends_with_newline() const { return !out_.empty() && out_.back() == '\n'; }

  // Written: into the innermost open link's label, or the output.
  void write(std::string_view text) {
    if (links_.empty()) {
      out_ += text;
    } else {
      links_.back().label += text;
    }
  }
  // Top level only: nothing while a link or image is open.
  void top(std::string_view text) {
    if (links_.empty()) out_ += text;
  }

  void inline_html(std::string_view fragment) {
    std::string f = config::text::ascii_lower(config::text::trim(fragment));
    for (std::string_view name : kHidingElements) {
      std::string close = "</" + std::string(name);
      if (f.starts_with(close)) {
        std::string_view rest = std::string_view(f).substr(close.size());
        std::size_t i = 0;
        if (rest.empty() || rest.front() == '>' || config::text::is_space(config::text::next_code_point(rest, i))) {
          if (depth_ > 0) --depth_;
          return;
        }
      }
      std::string open = "<" + std::string(name);
      if (f.starts_with(open) && !f.ends_with("/>")) {
        std::string_view rest = std::string_view(f).substr(open.size());
        std::size_t i = 0;
        if (!rest.empty() && (rest.front() == '/' || rest.front() == '>' ||
                              config::text::is_space(config::text::next_code_point(rest, i)))) {
          if (depth_ < SIZE_MAX) ++depth_;
          return;
        }
      }
    }
  }

  void close_link() {
    if (links_.empty()) return;
    OpenLink link = std::move(links_.back());
    links_.pop_back();
    std::string_view label = config::text::trim(link.label);
    std::string_view destination = config::text::trim(link.destination);
    bool keep_label = !label.empty() && !is_managed_asset_reference(label) &&
                      config::text::trim(percent_decode_lenient(label)) !=
                          config::text::trim(percent_decode_lenient(destination)) &&
                      reference_usable(label, false);
    std::string shown = keep_label ? std::string(label) : std::string(link.image ? kImageLabel : kAttachmentLabel);
    std::string piece;
    if (destination.empty() || is_managed_asset_reference(destination)) {
      piece = shown;
    } else if (reference_usable(destination, link.image)) {
      piece = fmt::format("[{}]({})", shown, destination);
    } else {
      piece = shown + std::string(kUnavailableSuffix);
    }
    write(piece);
  }

  std::string out_;
  std::vector<OpenLink> links_;
  std::size_t depth_ = 0;
  int html_blocks_ = 0;
};

// The managed attachments a note's body links, in order of first reference.
class AttachmentWalk : public detail::MarkdownVisitor {
 public:
  AttachmentWalk(const std::filesystem::path& root, KnowledgeNoteWithAssets& note) : root_(root), note_(note) {}

  void enter_span(MD_SPANTYPE type, void* detail) override {
    if (type != MD_SPAN_A && type != MD_SPAN_IMG) return;
    std::string destination = type == MD_SPAN_A ? detail::attribute_text(static_cast<MD_SPAN_A_DETAIL*>(detail)->href)
                                                : detail::attribute_text(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src);
    if (is_managed_asset_reference(destination)) open_ = Collection{std::move(destination), {}, type == MD_SPAN_IMG};
  }

  void text(MD_TEXTTYPE type, std::string_view text) override {
    if (!open_) return;
    if (type == MD_TEXT_NORMAL || type == MD_TEXT_CODE) open_->label += text;
    if (type == MD_TEXT_ENTITY) open_->label += detail::decode_entity(text);
  }

  void leave_span(MD_SPANTYPE type, void*) override {
    if ((type != MD_SPAN_A && type != MD_SPAN_IMG) || !open_) return;
    Collection collection = std::move(*open_);
    open_.reset();
    auto resolved = resolve_knowledge_asset(root_, collection.destination);
    if (!resolved) {
      note_.warnings.emplace_back(kUnverifiedWarning);
      return;
    }
    KnowledgeAsset asset = std::move(resolved->asset);
    if (!listed_.insert(asset.relative_path).second) return;
    std::string_view label = config::text::trim(collection.label);
    std::string text = label.empty() ? asset.display_name : std::string(label);
    asset.markdown = std::string(collection.image ? "!" : "") +
                     asset_markdown_link(text, asset.relative_path, KnowledgeAssetKind::File, false);
    note_.attachments.push_back(std::move(asset));
  }

 private:
  struct Collection {
    std::string destination;
    std::string label;
    bool image;
  };
  const std::filesystem::path& root_;
  KnowledgeNoteWithAssets& note_;
  std::optional<Collection> open_;
  std::set<std::string> listed_;
};

constexpr std::array<std::string_view, 3> kLocationPrefixes = {"memory/knowledge/", "knowledge/", "./"};

}  // namespace

void prepare_projection() { (void)patterns(); }

std::string project_knowledge_markdown_for_model(std::string_view markdown) {
  Projection projection;
  detail::walk_markdown(markdown, projection);
  return projection.result();
}

Result<KnowledgeNoteWithAssets> read_knowledge_note_with_assets(const std::filesystem::path& root,
                                                                std::string_view location, const NoteReader& read) {
  std::string_view loc = config::text::trim(location);
  if (loc.empty() || loc.starts_with('/') || loc.starts_with('\\')) return fail("Knowledge note location is unsafe");
  for (std::string_view prefix : kLocationPrefixes) {
    if (loc.starts_with(prefix)) {
      loc.remove_prefix(prefix.size());
      break;
    }
  }
  if (loc.empty() || loc.starts_with('.') || loc.find_first_of("/\\") != std::string_view::npos ||
      detail::has_control(loc) || !loc.ends_with(".md")) {
    return fail("Knowledge note location must identify one Markdown file");
  }
  std::filesystem::path memory = root / "memory";
  std::filesystem::path folder = memory / "knowledge";
  // Neither folder may be a link: the note must lie in this tree.
  for (const auto& dir : {memory, folder}) {
    auto entry = detail::inspect_no_follow(dir);
    if (!entry || entry->type == detail::EntryType::Missing) return fail("Knowledge directory does not exist");
    if (entry->type != detail::EntryType::Directory) return fail("Knowledge directory is not a real directory");
  }
  std::string name(loc);
  auto entry = detail::inspect_no_follow(folder / name);
  if (!entry || entry->type == detail::EntryType::Missing) return fail("Knowledge note does not exist");
  if (entry->type != detail::EntryType::Regular) return fail("Knowledge note is not a regular file");
  std::error_code ec;
  std::filesystem::path canonical_folder = std::filesystem::canonical(folder, ec);
  if (ec) return fail(fmt::format("Failed to resolve knowledge directory: {}", ec.message()));
  std::filesystem::path canonical_note = std::filesystem::canonical(folder / name, ec);
  if (ec) return fail(fmt::format("Failed to resolve knowledge note: {}", ec.message()));
  std::filesystem::path canonical_root = std::filesystem::canonical(root, ec);
  if (ec || canonical_note.parent_path() != canonical_folder || canonical_folder != canonical_root / "memory" / "knowledge") {
    return fail("Knowledge note resolves outside the knowledge directory");
  }
  auto text = read ? read(canonical_note) : detail::read_head(canonical_note, static_cast<std::size_t>(entry->st.st_size));
  if (!text) return fail(fmt::format("Failed to read knowledge note: {}", text.error()));
  if (!unicode_text::is_valid_utf8(*text)) return fail("Failed to read knowledge note: stream did not contain valid UTF-8");
  KnowledgeNoteWithAssets note;
  note.location = "memory/knowledge/" + name;
  std::string body = parser::parse_frontmatter_full(*text).second;
  note.content = project_knowledge_markdown_for_model(body);
  AttachmentWalk walk(root, note);
  detail::walk_markdown(body, walk);
  return note;
}

}  // namespace memory::assets
