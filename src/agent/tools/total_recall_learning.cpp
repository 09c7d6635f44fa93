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
