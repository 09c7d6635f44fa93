#include "agent/tools/total_recall_learning.hpp"

namespace agent::tools::total_recall_learning {

namespace record = config::record;

const record::Record<ReadEpisodeArgs>& describe(record::Tag<ReadEpisodeArgs>) {
  using S = ReadEpisodeArgs;
  return record::described<S>("ReadEpisodeArgs", [](auto& r) {
    r.field("segment_id", &S::segment_id);
    r.field("start_ms", &S::start_ms);
    r.field("end_ms", &S::end_ms);
    r.field("event_ids", &S::event_ids).or_default();
  });
}

const record::Record<ReadMemoryDocumentArgs>& describe(record::Tag<ReadMemoryDocumentArgs>) {
  using S = ReadMemoryDocumentArgs;
  return record::described<S>("ReadMemoryDocumentArgs", [](auto& r) { r.field("document", &S::document); });
}

const record::Record<ReadKnowledgeNoteArgs>& describe(record::Tag<ReadKnowledgeNoteArgs>) {
  using S = ReadKnowledgeNoteArgs;
  return record::described<S>("ReadKnowledgeNoteArgs", [](auto& r) { r.field("target_document", &S::target_document); });
}

const record::Record<LearnDictionaryOpArgs>& describe(record::Tag<LearnDictionaryOpArgs>) {
  using S = LearnDictionaryOpArgs;
  return record::described<S>("LearnDictionaryOpArgs", [](auto& r) {
    r.field("type", &S::type);
    r.field("term", &S::term).or_default();
    r.field("from", &S::from).or_default();
    r.field("to", &S::to).or_default();
    r.field("evidence_ids", &S::evidence_ids).or_default();
    r.field("confidence", &S::confidence).or_default();
    r.field("risk", &S::risk).or_default();
    r.field("reason", &S::reason).or_default();
  });
}

const record::Record<LearnDictionaryArgs>& describe(record::Tag<LearnDictionaryArgs>) {
  using S = LearnDictionaryArgs;
  return record::described<S>("LearnDictionaryArgs", [](auto& r) {
    r.field("segment_id", &S::segment_id);
    r.field("ops", &S::ops).or_default();
    r.field("new_content", &S::new_content).or_default();
    r.field("evidence_ids", &S::evidence_ids).or_default();
    r.field("confidence", &S::confidence).or_default();
    r.field("risk", &S::risk).or_default();
    r.field("reason", &S::reason).or_default();
  });
}

const record::Record<UpdateKnowledgeNoteArgs>& describe(record::Tag<UpdateKnowledgeNoteArgs>) {
  using S = UpdateKnowledgeNoteArgs;
  return record::described<S>("UpdateKnowledgeNoteArgs", [](auto& r) {
    r.field("segment_id", &S::segment_id);
    r.field("target_document", &S::target_document);
    r.field("matched_title", &S::matched_title).or_default();
    r.field("mode", &S::mode);
    r.field("append_content", &S::append_content).or_default();
    r.field("new_content", &S::new_content).or_default();
    r.field("evidence_ids", &S::evidence_ids).or_default();
    r.field("confidence", &S::confidence).or_default();
    r.field("risk", &S::risk).or_default();
    r.field("reason", &S::reason).or_default();
  });
}

const record::Record<WriteEpisodeSummaryArgs>& describe(record::Tag<WriteEpisodeSummaryArgs>) {
  using S = WriteEpisodeSummaryArgs;
  return record::described<S>("WriteEpisodeSummaryArgs", [](auto& r) {
    r.field("segment_id", &S::segment_id);
    r.field("run_id", &S::run_id);
    r.field("summary", &S::summary);
  });
}

}  // namespace agent::tools::total_recall_learning

// ---------------------------------------------------------------------------
// The tools

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "agent/tools/tool_schema.hpp"
#include "base/unicode_text.hpp"
#include "total_recall/learning_dictionary.hpp"

namespace agent::tools::total_recall_learning {
namespace {

using nlohmann::json;
using types::ToolParameterSchema;
using types::ToolResult;

constexpr std::string_view kSourceRole = "total_recall_learning_agent";


template <class Args>
Result<Args> decode(const json& arguments, std::string_view tool) {
  auto args = decode_args<Args>(arguments);
  if (!args) return fail(fmt::format("Invalid {} arguments: {}", tool, args.error()));
  return args;
}

// A learning run works on its own segment only: the model cannot steer a
// run into reading or changing the record of another one.
Status check_target(const types::ToolContext& context, const std::string& segment_id) {
  if (!context.learning_segment_id) return fail("This tool runs only inside a Total Recall learning run");
  if (segment_id != *context.learning_segment_id) {
    return fail(fmt::format("segment_id '{}' is not this learning run's segment '{}'; only the run's own segment can be "
                            "read or changed.",
                            segment_id, *context.learning_segment_id));
  }
  return {};
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

std::string pretty(const json& value) { return value.dump(2); }

ToolParameterSchema evidence_array(const char* description, const char* item) {
  return ToolParameterSchema::array(description, ToolParameterSchema::string(item));
}

ToolParameterSchema number(const char* description) { return ToolParameterSchema::number(description); }

}  // namespace

json candidate_to_json(const TotalRecallLearningCandidate& c) {
  return {{"type", c.type},
          {"subject", optional_text(c.subject)},
          {"claim", optional_text(c.claim)},
          {"normalized_value", optional_text(c.normalized_value)},
          {"evidence_ids", c.evidence_ids},
          {"episode_id", optional_text(c.episode_id)},
          {"source_role", optional_text(c.source_role)},
          {"confidence", c.confidence ? json(*c.confidence) : json(nullptr)},
          {"risk", optional_text(c.risk)},
          {"reason", optional_text(c.reason)},
          {"status", c.status},
          {"target_document", optional_text(c.target_document)},
          {"new_content", optional_text(c.new_content)},
          {"title", optional_text(c.title)},
          {"section_title", optional_text(c.section_title)},
          {"description", optional_text(c.description)},
          {"backup_path", optional_text(c.backup_path)}};
}

json memory_writes_json(const std::vector<TotalRecallLearningMemoryWrite>& writes) {
  json out = json::array();
  for (const auto& w : writes) out.push_back({{"target", w.target}, {"count", w.count}});
  return out;
}

TotalRecallLearningCandidate dictionary_learning_candidate(std::string content, std::vector<std::string> evidence_ids,
                                                           std::optional<float> confidence,
                                                           std::optional<std::string> risk,
                                                           std::optional<std::string> reason) {
  TotalRecallLearningCandidate c;
  c.type = "dictionary";
  c.subject = "\u7528\u6237\u8bcd\u5178";
  c.claim = reason;
  c.evidence_ids = std::move(evidence_ids);
  c.source_role = std::string(kSourceRole);
  c.confidence = confidence;
  c.risk = std::move(risk);
  c.reason = std::move(reason);
  c.new_content = std::move(content);
  return c;
}

// --- read_episode ---

types::ToolDefinition ReadEpisodeTool::definition() const {
  return {std::string(name()), "Read the structured Total Recall episode events for this learning run.",
          tool_schema::object(
              {{"segment_id", ToolParameterSchema::string("Episode/segment id to read.")},
               {"start_ms", ToolParameterSchema::integer("Inclusive start timestamp in ms.")},
               {"end_ms", ToolParameterSchema::integer("Inclusive end timestamp in ms.")},
               {"event_ids", evidence_array("Optional event ids to restrict the episode.", "Episode event id.")}},
              {"segment_id", "start_ms", "end_ms"})};
}

Result<ToolResult> ReadEpisodeTool::execute(json arguments, const types::ToolContext& context,
                                            std::stop_token) const {
  auto args = decode<ReadEpisodeArgs>(arguments, name());
  if (!args) return std::unexpected(args.error());
  if (auto bound = check_target(context, args->segment_id); !bound) return std::unexpected(bound.error());
  // A context without the run's store leaves every tool unavailable.
  const LearningBackend* learning = context.learning.get();
  if (!learning) return fail(std::string(kLearningUnavailable));
  auto text = learning->read_episode(context.data_dir, *args);
  if (!text) return std::unexpected(text.error());
  return tool_schema::success("read_episode", std::move(*text));
}

// --- read_memory_document ---

types::ToolDefinition ReadMemoryDocumentTool::definition() const {
  return {std::string(name()),
          "Read a controlled memory document. Currently only the user dictionary is available to this learning run.",
          tool_schema::object({{"document", ToolParameterSchema::string_enum("Document to read.", {"dictionary"})}},
                              {"document"})};
}

Result<ToolResult> ReadMemoryDocumentTool::execute(json arguments, const types::ToolContext& context,
                                                   std::stop_token) const {
  auto args = decode<ReadMemoryDocumentArgs>(arguments, name());
  if (!args) return std::unexpected(args.error());
  const LearningBackend* learning = context.learning.get();
  if (!learning) return fail(std::string(kLearningUnavailable));
  auto text = learning->read_memory_document(context.data_dir, args->document);
  if (!text) return std::unexpected(text.error());
  return tool_schema::success(fmt::format("memory:{}", args->document), std::move(*text));
}

// --- read_knowledge_note ---

types::ToolDefinition ReadKnowledgeNoteTool::definition() const {
  return {std::string(name()),
          "progressive loading tool for knowledge learning: read the full body of an EXISTING knowledge note in "
          "memory/knowledge/ by its target_document path from the Knowledge Index location field. Returns "
          "status=found with body/description/matched_title, status=not_found when missing, or "
          "status=rejected_invalid_target for unsafe paths. You MUST use this before update_knowledge_note for any "
          "knowledge note that is clearly related to the episode, because the note body contains the real learning "
          "rules, structure, existing content, and placement guidance.",
          tool_schema::object({{"target_document", ToolParameterSchema::string(
                                                       "Knowledge Index location, e.g. "
                                                       "memory/knowledge/\u793a\u4f8b\u8054\u7cfb\u4eba.md.")}},
                              {"target_document"})};
}

Result<ToolResult> ReadKnowledgeNoteTool::execute(json arguments, const types::ToolContext& context,
                                                  std::stop_token) const {
  auto args = decode<ReadKnowledgeNoteArgs>(arguments, name());
  if (!args) return std::unexpected(args.error());
  const LearningBackend* learning = context.learning.get();
  if (!learning) return fail(std::string(kLearningUnavailable));
  auto text = learning->read_knowledge_note(context.data_dir, args->target_document);
  if (!text) return std::unexpected(text.error());
  return tool_schema::success("read_knowledge_note", std::move(*text));
}

// --- learn_dictionary ---

types::ToolDefinition LearnDictionaryTool::definition() const {
  static const std::string description =
      "Update the user dictionary after reading it with read_memory_document(document='dictionary'). Submit "
      "structured incremental operations only when the episode contains qualified stable dictionary terms or "
      "draft-to-final correction rules from the same voice-input loop. Do not submit facts, summaries, preferences, "
      "links, or knowledge notes. Do not rewrite the whole dictionary. The backend preserves existing entries and "
      "applies only atomic add_term/add_replacement/add_both operations. Date headings in dictionary.md are managed "
      "by the backend; do not add or modify date headings. Choose operation types per the DICTIONARY_CAPABILITY "
      "output-form decision. For add_replacement/add_both, `to` must itself be a qualified reusable speech-input "
      "dictionary target; do not submit whole sentences, ordinary chat replies, semantic rewrites, or one-off "
      "expressions as replacement targets. For add_replacement/add_both, `from` and `to` may be phrases. Keep the "
      "minimum safe context when the changed words are ordinary common words; do not collapse a contextual "
      "correction into an overbroad common-word replacement. evidence_ids are required for every non-skip "
      "operation. Replacement operations must include the voice draft event and later final/typing/send event.";
  ToolParameterSchema op = tool_schema::object(
      {{"type", ToolParameterSchema::string_enum(
                    "Operation type. add_term learns a stable target term. add_replacement learns a correction rule. "
                    "add_both learns the target term and a correction rule. skip records no dictionary change.",
                    {"add_term", "add_replacement", "add_both", "skip"})},
       {"term", ToolParameterSchema::string(
                    "Stable target term for add_term/add_both. For add_both this may be the core reusable target "
                    "inside the final correct writing and does not have to equal the full `to` phrase.")},
       {"from", ToolParameterSchema::string("Draft/incorrect writing for add_replacement/add_both. Use the minimum "
                                            "safe phrase when a single common word would be overbroad.")},
       {"to", ToolParameterSchema::string("Final correct writing for add_replacement/add_both. Use the matching final "
                                          "phrase when a single common word would be overbroad.")},
       {"evidence_ids", evidence_array("Evidence ids for this operation. Non-skip operations require at least one id; "
                                       "replacements require the voice draft event and later final/typing/send event.",
                                       "Episode event id.")},
       {"confidence", number("Optional audit confidence 0-1.")},
       {"risk", ToolParameterSchema::string_enum("Optional audit risk signal.", {"low", "medium", "high"})},
       {"reason", ToolParameterSchema::string("Required audit reason explaining why this operation should be learned.")}},
      {"type", "evidence_ids", "reason"});
  return {std::string(name()), description,
          tool_schema::object(
              {{"segment_id", ToolParameterSchema::string("Episode/segment id.")},
               {"ops", ToolParameterSchema::array("Incremental dictionary operations for this episode. Submit all "
                                                  "qualified operations in one learn_dictionary call.",
                                                  std::move(op))}},
              {"segment_id", "ops"})};
}

Result<ToolResult> LearnDictionaryTool::execute(json arguments, const types::ToolContext& context,
                                                std::stop_token) const {
  auto args = decode<LearnDictionaryArgs>(arguments, name());
  if (!args) return std::unexpected(args.error());
  if (auto bound = check_target(context, args->segment_id); !bound) return std::unexpected(bound.error());
  std::vector<TotalRecallLearningCandidate> candidates;
  for (const auto& op : args->ops) {
    auto text = [](const std::optional<std::string>& t) { return t ? std::string(unicode_text::trim(*t)) : std::string(); };
    auto requires_text = [&](const std::string& value, const char* field) -> Status {
      if (value.empty()) return fail(fmt::format("{} operation requires {}", op.type, field));
      return {};
    };
    std::string content;
    // A line break would turn one text into further dictionary lines of its
    // own (a term "X\nthe → Y" is a rule): such an operation is recorded as
    // refused, never split.
    bool broken = false;
    auto check_line = [&](const std::string& value) { broken = broken || total_recall::learning_detail::has_control_characters(value); };
    if (op.type == "skip") continue;
    if (op.type == "add_term") {
      std::string term = text(op.term);
      if (auto ok = requires_text(term, "term"); !ok) return std::unexpected(ok.error());
      check_line(term);
      content = term + "\n";
    } else if (op.type == "add_replacement" || op.type == "add_both") {
      std::string from = text(op.from);
      if (auto ok = requires_text(from, "from"); !ok) return std::unexpected(ok.error());
      std::string to = text(op.to);
      if (auto ok = requires_text(to, "to"); !ok) return std::unexpected(ok.error());
      check_line(from);
      check_line(to);
      std::string rule = fmt::format("{} -> {}\n", from, to);
      if (op.type == "add_both") {
        std::string term = text(op.term);
        check_line(term);
        content = (term.empty() ? to : term) + "\n" + rule;
      } else {
        content = rule;
      }
    } else {
      return fail(fmt::format("Unknown dictionary operation type: {}", op.type));
    }
    candidates.push_back(dictionary_learning_candidate(
        std::move(content), op.evidence_ids.empty() ? args->evidence_ids : op.evidence_ids,
        op.confidence ? op.confidence : args->confidence, op.risk ? op.risk : args->risk,
        op.reason ? op.reason : args->reason));
    if (broken) candidates.back().status = std::string(kRejectedControlCharacters);
  }
  if (candidates.empty() && args->new_content) {
    std::string content(unicode_text::trim(*args->new_content));
    if (!content.empty()) {
      candidates.push_back(dictionary_learning_candidate(std::move(content), args->evidence_ids, args->confidence,
                                                         args->risk, args->reason));
    }
  }
  if (candidates.empty()) {
    return tool_schema::success(
        "learn_dictionary",
        pretty({{"candidates", json::array()}, {"memory_writes", json::array()}, {"status", "skipped"}}));
  }
  const LearningBackend* learning = context.learning.get();
  if (!learning) return fail(std::string(kLearningUnavailable));
  auto recorded = learning->record_dictionary_candidates(context.data_dir, args->segment_id, std::move(candidates));
  if (!recorded) return std::unexpected(recorded.error());
  const auto& list = recorded->candidates;
  auto any = [&](auto pred) { return std::any_of(list.begin(), list.end(), pred); };
  std::string status = "skipped";
  if (any([](const auto& c) { return c.status == total_recall::learning_detail::kHeld; })) {
    status = std::string(total_recall::learning_detail::kHeld);
  } else if (!any([](const auto& c) { return c.status != "duplicate"; })) {
    status = "duplicate";
  } else if (any([](const auto& c) { return c.status.starts_with("rejected"); })) {
    status = "rejected";
  }
  json out_candidates = json::array();
  for (const auto& c : list) out_candidates.push_back(candidate_to_json(c));
  return tool_schema::success("learn_dictionary", pretty({{"status", status},
                                                          {"candidates", std::move(out_candidates)},
                                                          {"memory_writes", memory_writes_json(recorded->memory_writes)}}));
}

// --- update_knowledge_note ---

types::ToolDefinition UpdateKnowledgeNoteTool::definition() const {
  static const std::string description =
      "Submit a learning update for an EXISTING knowledge note in memory/knowledge/ after reading the full note body. "
      "For append mode, submit a learned Markdown fragment for a new section; when updating an existing heading, "
      "submit the complete merged section that follows the target note's existing body structure and "
      "natural-language learning rules. The backend reads the old body, deduplicates, replaces an existing "
      "same-heading section, appends a new section, or noops. Use replace mode only for an intentional "
      "complete-body rewrite after reading the note. This tool preserves optional description frontmatter, rewrites "
      "knowledge-note frontmatter to the current schema, never changes filenames, and never creates notes. "
      "target_document MUST come from the Knowledge Index location field. The candidate topic MUST align with the "
      "target note title and optional description. voice_input_paste / voice_assistant_paste are voice drafts; "
      "draft-only evidence must not update knowledge notes. Writes only when confidence \u2265 0.72, risk is "
      "low/medium, and evidence/reason are non-empty; replace additionally requires new content length \u2265 50% of "
      "existing length. What qualifies waits for the user's review on the Memory page before it takes effect.";
  return {std::string(name()), description,
          tool_schema::object(
              {{"segment_id", ToolParameterSchema::string("Episode/segment id.")},
               {"target_document",
                ToolParameterSchema::string("Knowledge Index location, e.g. memory/knowledge/\u793a\u4f8b\u8054\u7cfb"
                                            "\u4eba.md. This is the only write target.")},
               {"matched_title", ToolParameterSchema::string("Optional Knowledge Index name for display/audit; must "
                                                             "equal the filename stem if provided.")},
               {"mode", ToolParameterSchema::string_enum("append = submit a learned Markdown fragment for backend "
                                                         "policy handling; replace = overwrite body with complete "
                                                         "new_content.",
                                                         {"append", "replace"})},
               {"append_content",
                ToolParameterSchema::string("Append-mode learned Markdown fragment. Required for append; omit for "
                                            "replace. When updating an existing heading, submit the complete merged "
                                            "section, not only isolated new bullets.")},
               {"new_content", ToolParameterSchema::string("Replace-mode complete note body, without frontmatter. "
                                                           "Required for replace; omit for append.")},
               {"evidence_ids", evidence_array("\u8bc1\u636e\u4e8b\u4ef6 id \u6570\u7ec4\uff0c\u81f3\u5c11 1 "
                                               "\u4e2a\u3002",
                                               "\u8bc1\u636e\u4e8b\u4ef6 id\u3002")},
               {"confidence", number("\u7f6e\u4fe1\u5ea6 0-1\uff0c\u8981\u6c42 \u2265 0.72\u3002")},
               {"risk", ToolParameterSchema::string_enum("low / medium \u53ef\u5199\uff1bhigh \u4f1a\u88ab\u62d2"
                                                         "\u3002",
                                                         {"low", "medium", "high"})},
               {"reason", ToolParameterSchema::string("\u5fc5\u586b\uff1a\u5019\u9009\u4e3b\u9898\u4e0e\u76ee\u6807"
                                                      "\u7b14\u8bb0 title \u4ee5\u53ca\u53ef\u9009 description "
                                                      "\u4e3b\u9898\u7684\u660e\u786e\u5173\u8054\u3002")}},
              {"segment_id", "target_document", "mode", "evidence_ids", "confidence", "risk", "reason"})};
}

Result<ToolResult> UpdateKnowledgeNoteTool::execute(json arguments, const types::ToolContext& context,
                                                    std::stop_token) const {
  auto args = decode<UpdateKnowledgeNoteArgs>(arguments, name());
  if (!args) return std::unexpected(args.error());
  if (auto bound = check_target(context, args->segment_id); !bound) return std::unexpected(bound.error());
  std::optional<std::string> content;
  if (args->mode == "append" && args->append_content && !args->new_content) content = args->append_content;
  if (args->mode == "replace" && args->new_content && !args->append_content) content = args->new_content;
  TotalRecallLearningCandidate c;
  c.type = "knowledge_note";
  c.claim = args->mode;
  c.evidence_ids = args->evidence_ids;
  c.episode_id = args->segment_id;
  c.source_role = std::string(kSourceRole);
  c.confidence = args->confidence;
  c.risk = args->risk;
  c.reason = args->reason;
  c.target_document = args->target_document;
  c.new_content = std::move(content);
  c.title = args->matched_title;
  const LearningBackend* learning = context.learning.get();
  if (!learning) return fail(std::string(kLearningUnavailable));
  auto recorded = learning->record_knowledge_note_candidate(context.data_dir, args->segment_id, std::move(c));
  if (!recorded) return std::unexpected(recorded.error());
  TotalRecallLearningCandidate back = recorded->candidates.empty() ? TotalRecallLearningCandidate{}
                                                                   : recorded->candidates.front();
  return tool_schema::success("update_knowledge_note",
                              pretty({{"title", optional_text(back.title)},
                                      {"status", back.status},
                                      {"reason", optional_text(back.reason)},
                                      {"target_document", optional_text(back.target_document)},
                                      {"backup_path", optional_text(back.backup_path)},
                                      {"memory_writes", memory_writes_json(recorded->memory_writes)}}));
}

// --- write_episode_summary ---

types::ToolDefinition WriteEpisodeSummaryTool::definition() const {
  return {std::string(name()), "Write the required Chinese episode summary artifact for Total Recall.",
          tool_schema::object(
              {{"segment_id", ToolParameterSchema::string("Episode/segment id.")},
               {"run_id", ToolParameterSchema::string("Learning run id.")},
               {"summary",
                ToolParameterSchema::string(
                    "\u4e2d\u6587\u4fe1\u606f\u6d41\u5361\u7247\u5f0f episode summary\uff08\u2264400 \u5b57\uff09\u3002"
                    "\u9ed8\u8ba4\u4ee5\u5e94\u7528\u3001\u7a97\u53e3\u3001\u7fa4\u804a\u3001\u9875\u9762\u6216\u4efb"
                    "\u52a1\u4f5c\u4e3a\u4e3b\u8bed\uff1b\u4e0d\u8981\u9ed8\u8ba4\u5199\u6210\u300c\u7528\u6237\u2026"
                    "\u2026\u300d\u7b2c\u4e09\u4eba\u79f0\u89c2\u5bdf\u62a5\u544a\u3002\u5b8c\u6574\u98ce\u683c\u89c4"
                    "\u5219\u89c1 system prompt \u7684 Summary Capability\u3002")}},
              {"segment_id", "run_id", "summary"})};
}

Result<ToolResult> WriteEpisodeSummaryTool::execute(json arguments, const types::ToolContext& context,
                                                    std::stop_token) const {
  auto args = decode<WriteEpisodeSummaryArgs>(arguments, name());
  if (!args) return std::unexpected(args.error());
  if (auto bound = check_target(context, args->segment_id); !bound) return std::unexpected(bound.error());
  const LearningBackend* learning = context.learning.get();
  if (!learning) return fail(std::string(kLearningUnavailable));
  auto uri = learning->write_summary(context.data_dir, args->segment_id, args->run_id, args->summary);
  if (!uri) return std::unexpected(uri.error());
  return tool_schema::success("write_episode_summary", pretty({{"status", "written"}, {"summary_uri", *uri}}));
}

}  // namespace agent::tools::total_recall_learning
