// The recording flow's cloud speech services reach the hotword document.
#include <gtest/gtest.h>

#include "app/cloud_speech_services.hpp"

using recording::RecordingServices;

namespace {

TEST(CloudSpeechWiring, DictionaryTermsBecomeTheHotwordDocument) {
  RecordingServices services;
  cloud_speech_services::add_to(services);
  ASSERT_TRUE(services.terms_to_hotwords_json);
  EXPECT_EQ(services.terms_to_hotwords_json({" Plinva ", "Plinva"}), R"({"hotwords":[{"word":"Plinva"}]})");
  EXPECT_EQ(services.terms_to_hotwords_json({" "}), "");
}

}  // namespace
