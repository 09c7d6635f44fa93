#include "audio/system_mute.hpp"

#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "platform/fake/audio.hpp"
#include "platform/fake/process.hpp"

namespace {

using platform::fake::FakeOutputMute;
using platform::fake::FakeRunner;
using process_runner::Output;

class SystemMuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    output = std::make_shared<FakeOutputMute>();
    runner = std::make_shared<FakeRunner>();
    fresh();
  }
  // A new mute on the same devices: nothing applied, nothing saved.
  void fresh() {
    mute = std::make_unique<system_mute::SystemMute>(
        system_mute::Backend{output, runner, std::chrono::milliseconds(500)});
  }

  void pactl_reads(const char* state) {
    runner->answer("pactl get-sink-mute @DEFAULT_SINK@", Output{0, state, ""});
    runner->answer("pactl set-sink-mute @DEFAULT_SINK@ 1", Output{0, "", ""});
    runner->answer("pactl set-sink-mute @DEFAULT_SINK@ 0", Output{0, "", ""});
  }

  std::shared_ptr<FakeOutputMute> output;
  std::shared_ptr<FakeRunner> runner;
  std::unique_ptr<system_mute::SystemMute> mute;
};

TEST_F(SystemMuteTest, MutesWhileRecordingAndRestoresThePreviousState) {
  for (bool muted_before : {false, true}) {
    SCOPED_TRACE(muted_before);
    fresh();
    output->set_muted_state("speakers", muted_before);
    EXPECT_TRUE(mute->apply_mute());
    EXPECT_TRUE(output->muted("speakers"));
    EXPECT_FALSE(mute->apply_mute()) << "a second mute must not overwrite the saved state";
    EXPECT_TRUE(mute->remove_mute());
    EXPECT_EQ(output->muted("speakers"), muted_before);
    EXPECT_FALSE(mute->remove_mute());
  }
  EXPECT_TRUE(runner->calls().empty());
}

TEST_F(SystemMuteTest, RemoveWithoutApplyDoesNothing) {
  logging::Capture capture;
  EXPECT_FALSE(mute->remove_mute());
  EXPECT_EQ(output->writes(), 0);
  EXPECT_TRUE(runner->calls().empty());
  EXPECT_TRUE(capture.contains("[SystemMute] Mute not applied, skipping unmute"));
}

TEST_F(SystemMuteTest, RestoresTheDeviceThatWasMutedEvenAfterDefaultChanged) {
  EXPECT_TRUE(mute->apply_mute());
  output->set_default_output("headphones");
  EXPECT_TRUE(mute->remove_mute());
  EXPECT_FALSE(output->muted("speakers"));
  EXPECT_FALSE(output->muted("headphones"));
}

TEST_F(SystemMuteTest, FallsBackToPactlWhenTheDeviceLayerFails) {
  struct Case {
    const char* name;
    std::function<void(FakeOutputMute&)> breakage;
  };
  const Case cases[] = {
      {"no default output", [](FakeOutputMute& o) { o.set_default_output(std::nullopt); }},
      {"read refused", [](FakeOutputMute& o) { o.fail_reads(true); }},
      {"write refused", [](FakeOutputMute& o) { o.fail_writes(true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.breakage(*output);
    pactl_reads("Mute: no\n");
    logging::Capture capture;
    EXPECT_TRUE(mute->apply_mute());
    EXPECT_TRUE(capture.contains("Output device mute failed, falling back to pactl"));
    EXPECT_TRUE(mute->remove_mute());
    EXPECT_EQ(runner->calls(), (std::vector<std::string>{"pactl get-sink-mute @DEFAULT_SINK@",
                                                         "pactl set-sink-mute @DEFAULT_SINK@ 1",
                                                         "pactl set-sink-mute @DEFAULT_SINK@ 0"}));
  }
}

TEST_F(SystemMuteTest, PactlKeepsAUserMute) {
  output->set_default_output(std::nullopt);
  pactl_reads("Mute: yes");
  EXPECT_TRUE(mute->apply_mute());
  EXPECT_TRUE(mute->remove_mute());
  EXPECT_EQ(runner->calls().back(), "pactl set-sink-mute @DEFAULT_SINK@ 1");
}

TEST_F(SystemMuteTest, FailureOnBothPathsLeavesNothingToUndo) {
  output->fail_reads(true);
  runner->answer("pactl get-sink-mute @DEFAULT_SINK@", Output{1, "", "  Connection failure: Connection refused\n"});
  logging::Capture capture;
  EXPECT_FALSE(mute->apply_mute());
  EXPECT_TRUE(capture.contains(
      "[SystemMute] Failed to mute system: read mute state with pactl failed: Connection failure: Connection refused"));
  EXPECT_FALSE(mute->remove_mute());
  EXPECT_EQ(runner->calls().size(), 1u);
}

TEST_F(SystemMuteTest, FailedRestoreStillClearsTheFlag) {
  EXPECT_TRUE(mute->apply_mute());
  output->fail_writes(true);
  runner->answer("pactl set-sink-mute @DEFAULT_SINK@ 0", Result<Output>(fail("pactl timed out after 500 ms")));
  logging::Capture capture;
  EXPECT_FALSE(mute->remove_mute());
  EXPECT_TRUE(capture.contains("[SystemMute] Failed to unmute system: pactl timed out after 500 ms"));
  output->fail_writes(false);
  EXPECT_TRUE(mute->apply_mute()) << "the next recording starts afresh";
}

}  // namespace
