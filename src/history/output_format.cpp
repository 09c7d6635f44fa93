#include "history/output_format.hpp"

#include <fmt/core.h>

#include "base/unicode_text.hpp"

namespace transcription_output {

namespace {

config::TranscriptionOutputSummary summary_of(std::string_view text_delivery, std::string_view attachment_delivery,
                                              std::string_view detail_state) {
  config::TranscriptionOutputSummary s;
  s.schema_version = kManifestSchemaVersion;
  s.attachment_count = 0;
  s.text_delivery = text_delivery;
  s.attachment_delivery = attachment_delivery;
  s.send_verification = kSendVerificationUnknown;
  s.detail_state = detail_state;
  return s;
}

}  // namespace

config::TranscriptionOutputSummary pending_output_summary() {
  return summary_of(kDeliveryPending, kDeliveryPending, kDetailPending);
}

config::TranscriptionOutputSummary terminal_output_summary_without_detail(std::string_view text,
                                                                          std::string_view status) {
  std::string_view text_delivery = unicode_text::trim(text).empty() ? kDeliveryNotApplicable
                                   : status == "success"             ? kDeliveryNotAttempted
                                                                     : kDeliveryFailed;
  return summary_of(text_delivery, kDeliveryNotApplicable, kDetailSummaryOnly);
}

const config::record::Record<KnowledgeReference>& describe(config::record::Tag<KnowledgeReference>) {
  using S = KnowledgeReference;
  return config::record::described<S>("KnowledgeReference", [](auto& r) {
    r.field("relative_path", &S::relative_path);
    r.field("sha256", &S::sha256).or_default().omit_if_absent();
  });
}

const config::record::Record<GeneratedCopy>& describe(config::record::Tag<GeneratedCopy>) {
  using S = GeneratedCopy;
  return config::record::described<S>("GeneratedCopy", [](auto& r) {
    r.field("file_name", &S::file_name);
    r.field("sha256", &S::sha256);
    r.field("source_temp_path", &S::source_temp_path).or_default().omit_if_absent();
  });
}

const config::record::Record<MetadataOnly>& describe(config::record::Tag<MetadataOnly>) {
  using S = MetadataOnly;
  return config::record::described<S>("MetadataOnly", [](auto& r) { r.field("reason", &S::reason); });
}

const config::record::Record<StoredOutputAttachment>& describe(config::record::Tag<StoredOutputAttachment>) {
  using S = StoredOutputAttachment;
  return config::record::described<S>("StoredOutputAttachment", [](auto& r) {
    r.field("asset_id", &S::asset_id);
    r.field("display_name", &S::display_name);
    r.field("media_type", &S::media_type);
    r.field("kind", &S::kind);
    r.field("size_bytes", &S::size_bytes);
    r.field("storage", &S::storage);
  });
}

const config::record::Record<OutputDelivery>& describe(config::record::Tag<OutputDelivery>) {
  using S = OutputDelivery;
  return config::record::described<S>("OutputDelivery", [](auto& r) {
    r.field("generated_text", &S::generated_text);
    r.field("output_mode", &S::output_mode);
    r.field("text_delivery", &S::text_delivery);
    r.field("attachment_delivery", &S::attachment_delivery);
    r.field("send_verification", &S::send_verification);
    r.field("user_notice", &S::user_notice).or_default().omit_if_absent();
  });
}

const config::record::Record<StoredOutputManifest>& describe(config::record::Tag<StoredOutputManifest>) {
  using S = StoredOutputManifest;
  return config::record::described<S>("StoredOutputManifest", [](auto& r) {
    r.field("schema_version", &S::schema_version);
    r.field("record_id", &S::record_id);
    r.flatten(&S::delivery);
    r.field("attachments", &S::attachments).or_default();
  });
}

const config::record::Record<OutputAttachmentDetail>& describe(config::record::Tag<OutputAttachmentDetail>) {
  using S = OutputAttachmentDetail;
  return config::record::described<S>("OutputAttachmentDetail", [](auto& r) {
    r.field("asset_id", &S::asset_id);
    r.field("display_name", &S::display_name);
    r.field("media_type", &S::media_type);
    r.field("kind", &S::kind);
    r.field("size_bytes", &S::size_bytes);
    r.field("availability", &S::availability);
    r.field("previewable", &S::previewable);
  });
}

const config::record::Record<TranscriptionOutputDetail>& describe(config::record::Tag<TranscriptionOutputDetail>) {
  using S = TranscriptionOutputDetail;
  return config::record::described<S>("TranscriptionOutputDetail", [](auto& r) {
    r.field("schema_version", &S::schema_version);
    r.flatten(&S::delivery);
    r.field("attachments", &S::attachments).or_default();
  });
}

const config::record::Record<OutputAssetData>& describe(config::record::Tag<OutputAssetData>) {
  using S = OutputAssetData;
  return config::record::described<S>("OutputAssetData", [](auto& r) {
    r.field("data_url", &S::data_url);
    r.field("media_type", &S::media_type);
  });
}

}  // namespace transcription_output

namespace config::record {

namespace {

using transcription_output::GeneratedCopy;
using transcription_output::KnowledgeReference;
using transcription_output::MetadataOnly;

// Variant names in their order of declaration, matching the variant's index.
const std::vector<std::string>& storage_type_names() {
  static const std::vector<std::string> kNames = {"knowledge_reference", "generated_copy", "metadata_only"};
  return kNames;
}

constexpr std::string_view kStorageExpected = "internally tagged enum StoredOutputStorage";

template <class V>
ReadStatus read_as(const json::Node& fields, const Reader& r, transcription_output::StoredOutputStorage& out) {
  V v{};
  if (auto st = read_value(fields, r, v); !st) return st;
  out.value = std::move(v);
  return {};
}

}  // namespace

ReadStatus Codec<transcription_output::StoredOutputStorage>::read(const json::Node& n, const Reader& r,
                                                                 transcription_output::StoredOutputStorage& out) {
  if (n.kind == json::Kind::Invalid) return r.syntax();
  if (n.kind != json::Kind::Object) return r.invalid_type(n, kStorageExpected);
  // The tag may stand anywhere; the other keys are the variant's.
  json::Node fields = json::Node::object();
  fields.begin = n.begin;
  fields.end = n.end;
  fields.broken = n.broken;
  const json::Member* tag = nullptr;
  for (const auto& m : n.members()) {
    if (m.key != "type") {
      fields.mutable_members().push_back(m);
      continue;
    }
    if (tag != nullptr) return r.fail_after("duplicate field `type`", m.colon);
    if (m.value.kind == json::Kind::Invalid) return r.syntax();
    if (m.value.kind != json::Kind::String) return r.invalid_type(m.value, "a string");
    tag = &m;
  }
  if (n.broken) return r.syntax();
  if (tag == nullptr) return std::unexpected(r.fix(r.fail("missing field `type`").error(), n.end));
  const auto& names = storage_type_names();
  const std::string& name = tag->value.text();
  if (name == names[0]) return read_as<KnowledgeReference>(fields, r, out);
  if (name == names[1]) return read_as<GeneratedCopy>(fields, r, out);
  if (name == names[2]) return read_as<MetadataOnly>(fields, r, out);
  return r.fail_after(fmt::format("unknown variant `{}`, expected {}", name, expected_variants(names)),
                      tag->value.end);
}

json::Node Codec<transcription_output::StoredOutputStorage>::write(const transcription_output::StoredOutputStorage& v) {
  json::Node out = json::Node::object();
  out.add("type", json::Node::string_value(storage_type_names()[v.value.index()]));
  std::visit(
      [&out](const auto& variant) {
        json::Node fields = to_node(variant);
        for (auto& m : fields.mutable_members()) out.mutable_members().push_back(std::move(m));
      },
      v.value);
  return out;
}

}  // namespace config::record
