// The memory tree as prompt text: the knowledge-base index with each note's
// sendable attachments, the style and dictionary sections, and the learning
// run's list of knowledge notes. Files are read at every call through the
// read policy; what cannot be read is left out.
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "agent/context.hpp"
#include "agent/read_policy.hpp"
#include "base/percent_encoding.hpp"
#include "base/unicode_text.hpp"
#include "memory/assets_detail.hpp"
#include "memory/parser.hpp"
#include "memory/storage.hpp"

namespace agent::context {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxAttachments = 32;
constexpr std::size_t kMaxLabelChars = 80;
constexpr std::size_t kMaxNoteBytes = 16u << 20;

// Under the tools' read policy: what the prompt carries the model reads, so
// a link, a mount or another name of a key file placed in the tree is left
// out. A folder is judged once and its notes read through it.
std::optional<read_policy::Folder> open_folder(const read_policy::Protected& places, const fs::path& dir) {
  auto folder = places.open_folder(dir);
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

std::optional<read_policy::Folder::File> read_note(const read_policy::Folder& folder, const std::string& name) {
  auto file = folder.read(name, {.max_size = kMaxNoteBytes});
  if (!file) return std::nullopt;
  return std::move(*file);
}

using Modified = std::pair<std::int64_t, std::int64_t>;  // seconds, nanoseconds

Modified modified_of(std::int64_t ns) {
  if (ns < 0) return {0, 0};
  return {ns / 1000000000, ns % 1000000000};
}

struct NoteIndexEntry {
  std::string name;
  std::string location;
  std::vector<KnowledgeAttachment> attachments;
  std::optional<std::string> description;
  Modified modified{0, 0};
  std::string_view reader;
};

// The notes of one folder, not recursively; the folder is listed in name
// order so the index does not depend on the file system's order. Only
// regular files count, never a link, as for the file tools: a FIFO named
// like a note would otherwise hold every prompt's build.
std::vector<std::string> list_notes(const read_policy::Folder& folder) {
  std::vector<std::string> out;
  for (auto& name : folder.file_names()) {
    const fs::path path = folder.path() / name;
    if (!memory::storage::is_note_markdown_file(path)) continue;
    if (!unicode_text::is_valid_utf8(path.stem().string())) continue;
    out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void collect_note_index_entries(const read_policy::Protected& places, const fs::path& dir, std::string_view prefix,
                                std::string_view reader, std::vector<NoteIndexEntry>& out) {
  bool knowledge = reader == "read_knowledge_note";
  auto folder = open_folder(places, dir);
  if (!folder) return;
  for (const auto& file_name : list_notes(*folder)) {
    NoteIndexEntry entry;
    entry.name = fs::path(file_name).stem().string();
    if (knowledge && memory::storage::always_loaded_knowledge_role(entry.name)) continue;
    entry.location = std::string(prefix) + entry.name + ".md";
    entry.reader = reader;
    if (auto file = read_note(*folder, file_name)) {
      entry.modified = modified_of(file->modified_ns);
      auto [front, body] = memory::parser::parse_frontmatter_full(file->contents.bytes);
      entry.description = front.description;
      if (knowledge) entry.attachments = extract_knowledge_attachments(body);
    }
    out.push_back(std::move(entry));
  }
}

// A core slot of the memory folder.
std::optional<std::string> read_slot(const read_policy::Protected& places, const std::string& name) {
  auto folder = open_folder(places, places.data_dir() / "memory");
  if (!folder) return std::nullopt;
  auto file = read_note(*folder, name);
  if (!file) return std::nullopt;
  return std::move(file->contents.bytes);
}

bool newer_first(const Modified& a, const std::string& name_a, const Modified& b, const std::string& name_b) {
  if (a != b) return a > b;
  return name_a < name_b;
}

std::string description_line(const std::optional<std::string>& description, std::string (*escape)(std::string_view)) {
  if (!description) return {};
  std::string collapsed = unicode_text::join_trimmed_lines(*description);
  if (collapsed.empty()) return {};
  return "    <description>" + escape(collapsed) + "</description>\n";
}

class AttachmentCollector final : public memory::assets::detail::MarkdownVisitor {
 public:
  std::vector<KnowledgeAttachment> found;

  void enter_span(MD_SPANTYPE type, void* detail) override {
    if (done() || open_) return;
    std::string destination;
    if (type == MD_SPAN_A) {
      destination = memory::assets::detail::attribute_text(static_cast<MD_SPAN_A_DETAIL*>(detail)->href);
    } else if (type == MD_SPAN_IMG) {
      destination = memory::assets::detail::attribute_text(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src);
    } else {
      return;
    }
    auto name = knowledge_asset_name_from_link(destination);
    if (!name) return;
    open_ = true;
    by_image_ = type == MD_SPAN_IMG;
    name_ = std::move(*name);
    text_.clear();
  }

  void leave_span(MD_SPANTYPE type, void*) override {
    if (!open_) return;
    if ((type == MD_SPAN_A && !by_image_) || (type == MD_SPAN_IMG && by_image_)) {
      open_ = false;
      if (done() || !taken_.insert(name_).second) return;
      found.push_back({attachment_kind_for_file_name(name_), attachment_label(text_, name_)});
    }
  }

  void text(MD_TEXTTYPE type, std::string_view text) override {
    if (!open_) return;
    if (type == MD_TEXT_BR || type == MD_TEXT_SOFTBR) return;
    if (type == MD_TEXT_ENTITY) {
      text_ += memory::assets::detail::decode_entity(text);
      return;
    }
    text_ += text;
  }

 private:
  bool done() const { return found.size() >= kMaxAttachments; }
  bool open_ = false;
  bool by_image_ = false;
  std::string name_;
  std::string text_;
  std::set<std::string> taken_;
};

}  // namespace

namespace {

// Quotes are escaped only inside attribute-like text.
std::string escape_entities(std::string_view text, bool quotes) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += quotes ? "&quot;" : "\""; break;
      case '\'': out += quotes ? "&apos;" : "'"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string escape_xml(std::string_view text) { return escape_entities(text, true); }

std::string escape_xml_text(std::string_view text) { return escape_entities(text, false); }

std::optional<std::string> knowledge_asset_name_from_link(std::string_view destination) {
  std::string_view rest;
  if (destination.starts_with("./assets/")) rest = destination.substr(9);
  else if (destination.starts_with("./.assets/")) rest = destination.substr(10);
  else return std::nullopt;
  if (rest.empty() || rest.find_first_of("/\\?#") != std::string_view::npos) return std::nullopt;
  auto decoded = percent_encoding::decode_strict(rest);
  if (!decoded || !unicode_text::is_valid_utf8(*decoded)) return std::nullopt;
  const std::string& name = *decoded;
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) return std::nullopt;
  if (memory::assets::detail::has_control(name) || percent_encoding::has_escape(name)) return std::nullopt;
  return name;
}

std::string attachment_kind_for_file_name(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "file";
  std::string ext = unicode_text::ascii_lower(name.substr(dot + 1));
  struct Row {
    const char* kind;
    std::initializer_list<std::string_view> extensions;
  };
  static const Row kRows[] = {
      {"image", {"png", "jpg", "jpeg", "gif", "bmp", "tif", "tiff", "svg", "webp", "heic", "heif", "avif"}},
      {"video", {"mp4", "mov", "m4v", "avi", "mkv", "webm"}},
      {"audio", {"mp3", "wav", "m4a", "aac", "ogg", "flac", "opus"}},
      {"document", {"md", "pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "csv"}},
  };
  for (const auto& row : kRows) {
    for (auto e : row.extensions) {
      if (ext == e) return row.kind;
    }
  }
  return "file";
}

std::string attachment_label(std::string_view link_text, std::string_view asset_name) {
  std::string label;
  std::u32string current;
  for (char32_t c : unicode_text::decode_utf8(link_text)) {
    if (unicode_text::is_space(c)) {
      if (!current.empty()) {
        if (!label.empty()) label += ' ';
        label += unicode_text::encode_utf8(current);
        current.clear();
      }
    } else {
      current += c;
    }
  }
  if (!current.empty()) {
    if (!label.empty()) label += ' ';
    label += unicode_text::encode_utf8(current);
  }
  if (label.empty()) label = std::string(unicode_text::trim(asset_name));
  std::u32string chars = unicode_text::decode_utf8(label);
  if (chars.size() > kMaxLabelChars) label = unicode_text::encode_utf8(chars.substr(0, kMaxLabelChars - 1)) + "\u2026";
  return label;
}

std::vector<KnowledgeAttachment> extract_knowledge_attachments(std::string_view markdown) {
  AttachmentCollector collector;
  memory::assets::detail::walk_markdown(markdown, collector);
  return std::move(collector.found);
}

std::optional<std::string> build_notes_summary(const fs::path& data_dir) {
  return build_notes_summary(*read_policy::Protected::take(data_dir));
}

std::optional<std::string> build_notes_summary(const read_policy::Protected& places) {
  const fs::path& data_dir = places.data_dir();
  std::vector<NoteIndexEntry> entries;
  collect_note_index_entries(places, data_dir / "memory" / "knowledge", "memory/knowledge/", "read_knowledge_note",
                             entries);
  collect_note_index_entries(places, data_dir / "memory", "memory/", "read_file", entries);
  if (entries.empty()) return std::nullopt;
  std::stable_sort(entries.begin(), entries.end(), [](const NoteIndexEntry& a, const NoteIndexEntry& b) {
    return newer_first(a.modified, a.name, b.modified, b.name);
  });
  std::string out =
      "# Knowledge base\n\n"
      "Below is the **complete** index of the user's remaining long-term knowledge, excluding the built-in About Me "
      "and FAQ roles (those roles appear earlier only when enabled and non-empty; bodies are not included here). The "
      "remaining index is exhaustive: a note absent from both the inlined knowledge and this index does not exist — "
      "never enumerate memory/ or knowledge/ with any tool to double-check.\n\n"
      "When the user's current task, screen content, or pending reply relates to a note's `<name>`, `<description>`, "
      "or attachment label, use that entry's `<reader>` for its `<location>`: canonical `memory/knowledge/*.md` uses "
      "`read_knowledge_note` for body plus sendable attachments, while legacy `memory/<name>.md` uses `read_file` for "
      "text only. Read at most 2 highly relevant entries in parallel. A reply carrying attachments must call "
      "respond(mode=\"reply_bundle\", attachment_refs=[...]) using only attachment_ref values returned in this run; "
      "select at most 5 necessary attachments in knowledge order, and never paste Markdown attachment links or local "
      "paths into the reply body. Do not inspect a known attachment just to send it; call inspect_knowledge_asset only "
      "when its visual content must be understood.\n\n<available_notes>\n";
  for (const auto& entry : entries) {
    out += "  <note>\n";
    out += "    <name>" + escape_xml(entry.name) + "</name>\n";
    out += description_line(entry.description, escape_xml);
    out += "    <location>" + escape_xml(entry.location) + "</location>\n";
    out += "    <reader>" + std::string(entry.reader) + "</reader>\n";
    if (!entry.attachments.empty()) {
      out += "    <attachments count=\"" + std::to_string(entry.attachments.size()) + "\">\n";
      for (const auto& a : entry.attachments) {
        out += "      <attachment kind=\"" + escape_xml(a.kind) + "\">" + escape_xml(a.label) + "</attachment>\n";
      }
      out += "    </attachments>\n";
    }
    out += "  </note>\n";
  }
  out += "</available_notes>";
  return out;
}

std::optional<std::string> build_style_section(const fs::path& data_dir) {
  return build_style_section(*read_policy::Protected::take(data_dir));
}

std::optional<std::string> build_style_section(const read_policy::Protected& places) {
  auto text = read_slot(places, "style.md");
  if (!text) return std::nullopt;
  std::string_view content = unicode_text::trim(*text);
  if (content.empty()) return std::nullopt;
  return "# Style\nBelow are the user's custom instructions and expression preferences (the full content of "
         "memory/style.md, fully inlined — never re-read that file with read_file). Follow them when writing body "
         "text; they never override the output contract or the safety boundaries.\n" +
         std::string(content);
}

std::optional<std::string> build_dictionary_section(const fs::path& data_dir) {
  return build_dictionary_section(*read_policy::Protected::take(data_dir));
}

std::optional<std::string> build_dictionary_section(const read_policy::Protected& places) {
  auto text = read_slot(places, "dictionary.md");
  if (!text) return std::nullopt;
  std::vector<std::string> terms;
  std::vector<std::pair<std::string, std::string>> rules;
  for (auto raw : unicode_text::split_lines(*text)) {
    std::string_view line = unicode_text::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    while (!line.empty() && (line.front() == '-' || line.front() == '*')) line.remove_prefix(1);
    line = unicode_text::trim(line);
    if (line.empty()) continue;
    std::optional<std::pair<std::string, std::string>> rule;
    for (std::string_view arrow : {"\u2192", "->", "=>"}) {
      std::size_t at = line.find(arrow);
      if (at == std::string_view::npos) continue;
      std::string_view from = unicode_text::trim(line.substr(0, at));
      std::string_view to = unicode_text::trim(line.substr(at + arrow.size()));
      if (from.empty() || to.empty()) continue;
      rule.emplace(std::string(from), std::string(to));
      break;
    }
    if (rule) {
      if (std::find(rules.begin(), rules.end(), *rule) == rules.end()) rules.push_back(std::move(*rule));
    } else if (std::find(terms.begin(), terms.end(), line) == terms.end()) {
      terms.emplace_back(line);
    }
  }
  if (terms.empty() && rules.empty()) return std::nullopt;
  std::string out =
      "# User dictionary\n\n"
      "memory/dictionary.md is already fully parsed and inlined in this section — never read that file with "
      "read_file. The dictionary is only for fixing obvious ASR homophone/near-homophone/transliteration errors and "
      "unifying proper nouns, casing, symbols, and fixed spellings; don't treat entries as tasks or knowledge-base "
      "content. `A → B` means normalize A to B: use B when generating, never output A, never explain the match, and "
      "never write the A→B mapping into the body text.\n\n"
      "To add dictionary entries or replacement rules, write to `memory/dictionary.md`. Plain terms go one per line.";
  if (!terms.empty()) {
    out += "\n\n## Proper nouns / fixed spellings";
    for (const auto& term : terms) out += "\n- " + term;
  }
  if (!rules.empty()) {
    out += "\n\n## Replacement rules";
    for (const auto& [from, to] : rules) out += "\n- " + from + " \u2192 " + to;
  }
  return out;
}

std::optional<std::string> build_total_recall_learning_notes_summary(const fs::path& data_dir) {
  return build_total_recall_learning_notes_summary(*read_policy::Protected::take(data_dir));
}

std::optional<std::string> build_total_recall_learning_notes_summary(const read_policy::Protected& places) {
  struct Target {
    std::string title;
    std::optional<std::string> description;
    Modified modified;
  };
  std::vector<Target> targets;
  auto folder = open_folder(places, places.data_dir() / "memory" / "knowledge");
  for (const auto& name : folder ? list_notes(*folder) : std::vector<std::string>{}) {
    auto file = read_note(*folder, name);
    if (!file) continue;
    targets.push_back({fs::path(name).stem().string(),
                       memory::parser::parse_frontmatter_full(file->contents.bytes).first.description,
                       modified_of(file->modified_ns)});
  }
  if (targets.empty()) return std::nullopt;
  std::stable_sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) {
    return newer_first(a.modified, a.title, b.modified, b.title);
  });
  std::string out = "<knowledge_targets>\n";
  for (const auto& t : targets) {
    out += "  <target>\n";
    out += "    <title>" + escape_xml_text(t.title) + "</title>\n";
    out += description_line(t.description, escape_xml_text);
    out += "    <location>" + escape_xml_text("memory/knowledge/" + t.title + ".md") + "</location>\n";
    out += "  </target>\n";
  }
  out += "</knowledge_targets>";
  return out;
}

}  // namespace agent::context
