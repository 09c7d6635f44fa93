#pragma once
// The record description of the member correction options, for the messages
// that carry them; its source also writes the options' JSON text
// (`to_json_text` of member_correction_options.hpp).
#include "asr/cloud/member_correction_options.hpp"
#include "config/record.hpp"

namespace asr::cloud::quenlark_member_asr {

const config::record::Record<MemberCorrectionSessionOptions>& describe(
    config::record::Tag<MemberCorrectionSessionOptions>);

}  // namespace asr::cloud::quenlark_member_asr
