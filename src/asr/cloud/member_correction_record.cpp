#include "asr/cloud/member_correction_record.hpp"

namespace asr::cloud::quenlark_member_asr {

const config::record::Record<MemberCorrectionSessionOptions>& describe(
    config::record::Tag<MemberCorrectionSessionOptions>) {
  using O = MemberCorrectionSessionOptions;
  return config::record::described<O>("MemberCorrectionSessionOptions", [](auto& r) {
    r.field("enabled", &O::enabled);
    r.field("voice_input_revision", &O::voice_input_revision);
    r.field("organize_level", &O::organize_level).omit_if_absent();
    r.field("dictionary", &O::dictionary).omit_if_absent();
    r.field("personal_preference", &O::personal_preference).omit_if_absent();
    r.field("personal_memory", &O::personal_memory).omit_if_absent();
    r.field("skills", &O::skills).omit_if_absent();
  });
}

std::string to_json_text(const MemberCorrectionSessionOptions& options) { return config::record::to_compact(options); }

}  // namespace asr::cloud::quenlark_member_asr
