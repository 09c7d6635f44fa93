#pragma once
// The record description of the member correction options, for the messages
// that carry them.
#include "asr/cloud/member_correction_options.hpp"
#include "config/record.hpp"

namespace asr::cloud::quenlark_member_asr {

const config::record::Record<MemberCorrectionSessionOptions>& describe(
    config::record::Tag<MemberCorrectionSessionOptions>);

}  // namespace asr::cloud::quenlark_member_asr
