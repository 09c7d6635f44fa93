// Knowledge-note updates proposed by the learning agent.
#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include "base/fs_util.hpp"
#include "base/unicode_text.hpp"
#include "memory/assets.hpp"
#include "memory/parser.hpp"
#include "memory/storage_files.hpp"
#include "total_recall/learning_candidates.hpp"
#include "total_recall/learning_files.hpp"

namespace total_recall::learning_detail {
namespace fs = std::filesystem;

namespace {

constexpr float kMinConfidence = 0.72f;

using unicode_text::trim;

struct LoadedKnowledgeNote {
  KnowledgeTarget target;
  fs::path path;
  std::string raw;
  std::optional<std::string> description;
  std::string body;
};

Result<std::optional<LoadedKnowledgeNote>> load_knowledge_note(const fs::path& config_dir, const KnowledgeTarget& target) {
  const fs::path path = config_dir / target.relative_path;
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::optional<LoadedKnowledgeNote>{};
  // Read without following a link planted in the memory tree.
  auto text = memory::storage::read_tree_file(config_dir, path, fs_util::kAnySize);
  if (!text) return fail(fmt::format("Failed to read knowledge note \"{}\": {}", path.string(), text.error()));
  auto [front, body] = memory::parser::parse_frontmatter_full(*text);
  return std::optional<LoadedKnowledgeNote>(LoadedKnowledgeNote{target, path, std::move(*text), front.description, std::move(body)});
}

// The note's path as the held changes name it: below memory/.
std::string held_path(const KnowledgeTarget& target) { return "knowledge/" + target.title + ".md"; }

// The note an update builds on: what learning holds for it already, else the
// note as it is, so that one held change gathers the runs' updates.
Result<std::optional<LoadedKnowledgeNote>> load_for_update(const fs::path& config_dir, const KnowledgeTarget& target) {
  auto note = load_knowledge_note(config_dir, target);
  if (!note || !*note) return note;
  auto held = learning_held_text(config_dir, held_path(target));
  if (!held) return fail(held.error());
  if (*held) {
    auto [front, body] = memory::parser::parse_frontmatter_full(**held);
    (*note)->description = front.description;
    (*note)->body = std::move(body);
    (*note)->raw = std::move(**held);
  }
  return note;
}

// The note as a save would write it, held for the user's review.
Status hold_knowledge_note(const fs::path& config_dir, const KnowledgeTarget& target,
                           const std::optional<std::string>& description, std::string body) {
  if (!body.ends_with('\n')) body += '\n';
  const std::string text = memory::parser::serialize_with_full_frontmatter(memory::parser::Frontmatter{description}, body);
  if (auto held = hold_for_review(config_dir, held_path(target), text); !held) {
    return fail(fmt::format("Failed to hold knowledge note \"{}\": {}", target.title, held.error()));
  }
  return {};
}

std::string normalize_heading_key(std::string_view text) {
  std::string out;
  bool space = false;
  for (char32_t c : unicode_text::decode_utf8(trim(text))) {
    if (unicode_text::is_space(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += unicode_text::encode_utf8(std::u32string(1, c));
  }
  return out;
}

std::string_view rtrim(std::string_view text) {
  while (!text.empty() && unicode_text::is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::vector<std::string> compact(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : unicode_text::split_lines(text)) {
    if (auto t = trim(line); !t.empty()) out.emplace_back(t);
  }
  return out;
}

// The body with `content` merged in; none when it is there already.
std::optional<std::string> merge_knowledge_append(const LoadedKnowledgeNote& note, TotalRecallLearningCandidate& c,
                                                  const std::string& content) {
  const std::string& body = note.body;
  if (body.find(content) != std::string::npos) return std::optional<std::string>{};
  std::optional<std::pair<int, std::string>> heading;
  for (auto line : unicode_text::split_lines(content)) {
    if ((heading = parse_markdown_heading(line))) break;
  }
  auto append_at_end = [&] {
    std::string head(rtrim(body));
    return std::optional<std::string>((head.empty() ? std::string() : head + "\n\n") + content);
  };
  if (!heading) return append_at_end();
  c.section_title = heading->second;
  const std::string key = normalize_heading_key(heading->second);
  std::size_t offset = 0;
  std::optional<std::size_t> start;
  std::size_t end = body.size();
  int level = 0;
  for (auto line : unicode_text::split_lines(body)) {
    const std::size_t at = offset;
    offset += line.size() + 1;
    if (offset > body.size()) offset = body.size();
    auto h = parse_markdown_heading(line);
    if (!h) continue;
    if (!start) {
      if (normalize_heading_key(h->second) == key) {
        start = at;
        level = h->first;
      }
    } else if (h->first <= level) {
      end = at;
      break;
    }
  }
  if (!start) return append_at_end();
  const std::string_view section = std::string_view(body).substr(*start, end - *start);
  if (compact(section) == compact(content)) return std::optional<std::string>{};
  std::string before(rtrim(std::string_view(body).substr(0, *start)));
  std::string out = before.empty() ? std::string() : before + "\n\n";
  out += content;
  std::string_view after = std::string_view(body).substr(end);
  while (!after.empty() && unicode_text::is_space(static_cast<unsigned char>(after.front()))) after.remove_prefix(1);
  if (!after.empty()) out += "\n\n" + std::string(after);
  return std::optional<std::string>(std::move(out));
}

bool is_draft(CaptureTrigger t) { return t == CaptureTrigger::VoiceInputPaste || t == CaptureTrigger::VoiceAssistantPaste; }

// The outcome of the rules that need no note content.
std::string_view check_evidence_and_claims(const TotalRecallLearningCandidate& c,
                                           std::span<const TotalRecallEvent> target_events) {
  if (c.evidence_ids.empty()) return "rejected_no_evidence";
  bool named = false;
  bool non_draft = false;
  for (const auto& e : target_events) {
    if (std::find(c.evidence_ids.begin(), c.evidence_ids.end(), e.id) == c.evidence_ids.end()) continue;
    named = true;
    non_draft = non_draft || !is_draft(e.trigger);
  }
  // Ids of no event of this target are no evidence.
  if (!named) return "rejected_no_evidence";
  if (!non_draft) return "rejected_draft_only_evidence";
  if (!c.reason || trim(*c.reason).empty()) return "rejected_no_reason";
  if (!c.confidence || *c.confidence < kMinConfidence) return "rejected_low_confidence";
  const std::string risk = c.risk.value_or("medium");
  if (risk != "low" && risk != "medium") return "rejected_high_risk";
  const auto mode = c.claim ? trim(*c.claim) : std::string_view();
  if (mode != "append" && mode != "replace") return "rejected_invalid_mode";
  if (!c.new_content || trim(*c.new_content).empty()) return "rejected_mode_args_mismatch";
  return {};
}

}  // namespace

std::optional<KnowledgeTarget> resolve_knowledge_target(std::string_view text) {
  text = trim(text);
  std::string_view title;
  for (std::string_view prefix : {"memory/knowledge/", "memory://knowledge/"}) {
    if (text.starts_with(prefix) && text.ends_with(".md") && text.size() > prefix.size() + 3) {
      title = text.substr(prefix.size(), text.size() - prefix.size() - 3);
      break;
    }
  }
  if (title.empty() || unicode_text::count_chars(title) > 60 || title.starts_with('.') ||
      title.find_first_of("\n\r/:\\") != std::string_view::npos || title.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string t(title);
  return KnowledgeTarget{t, "memory/knowledge/" + t + ".md", "memory://knowledge/" + t + ".md"};
}

Result<KnowledgeLearningResult> record_knowledge_note_update_candidate(const fs::path& config_dir,
                                                                       std::string_view target_id,
                                                                       std::span<const TotalRecallEvent> target_events,
                                                                       TotalRecallLearningCandidate c) {
  c.type = "knowledge_note";
  c.episode_id = std::string(target_id);
  KnowledgeLearningResult result;
  auto decide = [&]() -> Result<std::string> {
    auto target = c.target_document ? resolve_knowledge_target(*c.target_document) : std::nullopt;
    if (!target) return std::string("rejected_invalid_target");
    c.target_document = target->uri;
    if (c.title && !trim(*c.title).empty() && trim(*c.title) != target->title) return std::string("rejected_title_mismatch");
    c.title = target->title;
    auto note = load_for_update(config_dir, *target);
    if (!note) return fail(note.error());
    if (!*note) return std::string("not_found");
    if (auto refused = check_evidence_and_claims(c, target_events); !refused.empty()) return std::string(refused);
    const std::string content(trim(*c.new_content));
    std::string body;
    if (trim(*c.claim) == "replace") {
      if (unicode_text::count_chars(content) < unicode_text::count_chars((*note)->body) / 2) {
        return std::string("rejected_too_short");
      }
      body = content;
    } else {
      auto merged = merge_knowledge_append(**note, c, content);
      if (!merged) return std::string("duplicate");
      body = std::move(*merged);
    }
    // What a window title or a page on a recalled screen says must not
    // steer every later run by itself: the note waits for the user.
    if (auto held = hold_knowledge_note(config_dir, *target, (*note)->description, body); !held) {
      return fail(held.error());
    }
    c.new_content = body.ends_with('\n') ? body : body + "\n";
    c.description = (*note)->description;
    result.memory_writes.push_back({target->uri, 1});
    return std::string(kHeld);
  };
  auto status = decide();
  if (!status) return fail(status.error());
  c.status = std::move(*status);
  const std::string stem = episode_file_stem(target_id);
  auto stored = read_candidates(candidates_path(config_dir, stem));
  if (!stored) return fail(stored.error());
  if (put_forward(c.status)) {
    if (auto key = knowledge_note_key(c)) {
      std::erase_if(*stored, [&](const TotalRecallLearningCandidate& o) {
        return o.type == "knowledge_note" && put_forward(o.status) && knowledge_note_key(o) == key;
      });
    }
  }
  stored->push_back(c);
  if (auto written = write_candidates(config_dir, stem, std::move(*stored)); !written) return fail(written.error());
  append_learning_candidate_history(config_dir, c);
  result.candidate = std::move(c);
  return result;
}

std::pair<std::string, bool> truncate_for_model(std::string_view text, std::size_t budget) {
  constexpr std::string_view kMark = "\n\n[Knowledge note content truncated at the model-consumption boundary.]";
  if (unicode_text::count_chars(text) <= budget) return {std::string(text), false};
  const std::size_t keep = budget > kMark.size() ? budget - kMark.size() : 0;
  return {unicode_text::cut_chars(text, keep, kMark), true};
}

Result<std::string> read_knowledge_note_for_learning_agent(const fs::path& config_dir, std::string_view target_document) {
  using nlohmann::json;
  auto target = resolve_knowledge_target(target_document);
  json out;
  if (!target) {
    out = {{"status", "rejected_invalid_target"}, {"target_document", std::string(target_document)}};
  } else {
    auto note = load_knowledge_note(config_dir, *target);
    if (!note) return fail(note.error());
    if (!*note) {
      out = {{"status", "not_found"}, {"target_document", target->uri}};
    } else {
      auto [body, cut] = truncate_for_model(memory::assets::project_knowledge_markdown_for_model((*note)->body), 20000);
      json description = nullptr;
      if ((*note)->description) {
        description =
            truncate_for_model(memory::assets::project_knowledge_markdown_for_model(*(*note)->description), 2000).first;
      }
      out = {{"status", "found"},       {"target_document", target->uri}, {"matched_title", target->title},
             {"body", body},            {"body_truncated", cut},          {"description", description}};
    }
  }
  return out.dump(2, ' ', false, json::error_handler_t::replace);
}

Result<std::string> read_memory_document_for_learning_agent(const fs::path& config_dir, std::string_view document) {
  if (document != "dictionary") return fail(fmt::format("Unknown memory document: {}", document));
  const fs::path path = config_dir / "memory" / "dictionary.md";
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::string("dictionary.md \u4e3a\u7a7a\u3002");
  auto text = memory::storage::read_tree_file(config_dir, path, fs_util::kAnySize);
  if (!text) return fail(fmt::format("Failed to read dictionary.md: {}", text.error()));
  if (trim(*text).empty()) return std::string("dictionary.md \u4e3a\u7a7a\u3002");
  return std::move(*text);
}

Status supersede_existing_learning_candidates(const fs::path& config_dir, std::string_view stem) {
  const fs::path path = candidates_path(config_dir, stem);
  if (!fs::exists(path)) return {};
  auto stored = read_candidates(path);
  if (!stored) return fail(stored.error());
  bool changed = false;
  for (auto& c : *stored) {
    if (!put_forward(c.status)) continue;
    c.status = "superseded";
    changed = true;
  }
  if (!changed) return {};
  return write_candidates(config_dir, stem, std::move(*stored));
}

}  // namespace total_recall::learning_detail
