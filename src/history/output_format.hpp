#pragma once
// The stored output of a voice-assistant answer as files and answers hold it:
// the manifest history_outputs/<record id>/manifest.json with its attachments,
// the detail and preview answers built from it, and the summary a record
// carries of its output.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/history_records.hpp"
#include "config/record.hpp"

namespace transcription_output {

// detail_state of a summary.
inline constexpr std::string_view kDetailPending = "pending";
inline constexpr std::string_view kDetailAvailable = "available";
inline constexpr std::string_view kDetailUnavailable = "unavailable";
inline constexpr std::string_view kDetailSummaryOnly = "summary_only";

// Delivery outcomes (text_delivery, attachment_delivery).
inline constexpr std::string_view kDeliveryPending = "pending";
inline constexpr std::string_view kDeliveryNotAttempted = "not_attempted";
inline constexpr std::string_view kDeliveryNotApplicable = "not_applicable";
inline constexpr std::string_view kDeliveryFailed = "failed";
inline constexpr std::string_view kSendVerificationUnknown = "unknown";
inline constexpr std::string_view kOutputModeUnknown = "unknown";

// availability of an attachment now.
inline constexpr std::string_view kAvailable = "available";
inline constexpr std::string_view kAvailableUnverified = "available_unverified";
inline constexpr std::string_view kChanged = "changed";
inline constexpr std::string_view kMissing = "missing";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kNotRetained = "not_retained";

// Why an attachment kept no bytes (MetadataOnly::reason).
inline constexpr std::string_view kReasonUnsupportedGeneratedType = "unsupported_generated_type";
inline constexpr std::string_view kReasonSourceUnavailable = "source_unavailable";
inline constexpr std::string_view kReasonCopyFailed = "copy_failed";
inline constexpr std::string_view kReasonSourceChanged = "source_changed";

inline constexpr std::uint8_t kManifestSchemaVersion = 1;

// The summary of a record still being processed.
config::TranscriptionOutputSummary pending_output_summary();
// The summary of a record that ends without an output to store.
config::TranscriptionOutputSummary terminal_output_summary_without_detail(std::string_view text,
                                                                          std::string_view status);

struct KnowledgeReference {
  std::string relative_path;
  std::optional<std::string> sha256;
  bool operator==(const KnowledgeReference&) const = default;
};
struct GeneratedCopy {
  std::string file_name;
  std::string sha256;
  std::optional<std::string> source_temp_path;  // relative to the generated-image directory
  bool operator==(const GeneratedCopy&) const = default;
};
struct MetadataOnly {
  std::string reason;
  bool operator==(const MetadataOnly&) const = default;
};

// One JSON object tagged by its "type": "knowledge_reference",
// "generated_copy" or "metadata_only".
struct StoredOutputStorage {
  std::variant<KnowledgeReference, GeneratedCopy, MetadataOnly> value;
  bool operator==(const StoredOutputStorage&) const = default;
};

struct StoredOutputAttachment {
  std::string asset_id;
  std::string display_name;
  std::string media_type;
  std::string kind;
  std::uint64_t size_bytes = 0;
  StoredOutputStorage storage;
  bool operator==(const StoredOutputAttachment&) const = default;
};

// What an answer delivered and how: shared by the manifest, the detail
// answer and the draft an output is stored from. Its keys stand in the
// object of the record that holds it.
struct OutputDelivery {
  std::string generated_text;
  std::string output_mode;
  std::string text_delivery;
  std::string attachment_delivery;
  std::string send_verification;
  std::optional<std::string> user_notice;
  bool operator==(const OutputDelivery&) const = default;
};

struct StoredOutputManifest {
  std::uint8_t schema_version = kManifestSchemaVersion;
  std::string record_id;
  OutputDelivery delivery;
  std::vector<StoredOutputAttachment> attachments;
  bool operator==(const StoredOutputManifest&) const = default;
};

struct OutputAttachmentDetail {
  std::string asset_id;
  std::string display_name;
  std::string media_type;
  std::string kind;
  std::uint64_t size_bytes = 0;
  std::string availability;
  bool previewable = false;
  bool operator==(const OutputAttachmentDetail&) const = default;
};

// The answer of "get_transcription_output_detail"; it has no record id.
struct TranscriptionOutputDetail {
  std::uint8_t schema_version = 0;
  OutputDelivery delivery;
  std::vector<OutputAttachmentDetail> attachments;
  bool operator==(const TranscriptionOutputDetail&) const = default;
};

// The answer of a preview request.
struct OutputAssetData {
  std::string data_url;
  std::string media_type;
  bool operator==(const OutputAssetData&) const = default;
};

const config::record::Record<KnowledgeReference>& describe(config::record::Tag<KnowledgeReference>);
const config::record::Record<GeneratedCopy>& describe(config::record::Tag<GeneratedCopy>);
const config::record::Record<MetadataOnly>& describe(config::record::Tag<MetadataOnly>);
const config::record::Record<OutputDelivery>& describe(config::record::Tag<OutputDelivery>);
const config::record::Record<StoredOutputAttachment>& describe(config::record::Tag<StoredOutputAttachment>);
const config::record::Record<StoredOutputManifest>& describe(config::record::Tag<StoredOutputManifest>);
const config::record::Record<OutputAttachmentDetail>& describe(config::record::Tag<OutputAttachmentDetail>);
const config::record::Record<TranscriptionOutputDetail>& describe(config::record::Tag<TranscriptionOutputDetail>);
const config::record::Record<OutputAssetData>& describe(config::record::Tag<OutputAssetData>);

}  // namespace transcription_output

namespace config::record {

template <>
struct Codec<transcription_output::StoredOutputStorage> {
  static ReadStatus read(const json::Node& n, const Reader& r, transcription_output::StoredOutputStorage& out);
  static json::Node write(const transcription_output::StoredOutputStorage& v);
};

}  // namespace config::record
