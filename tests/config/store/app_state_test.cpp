#include "config/store/app_state.hpp"

#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "config/store/ai_presets.hpp"
#include "store_fixture.hpp"

namespace {

using config::AppState;

TEST_F(StoreTest, FreshStateHoldsTheDefaultsAndEveryFlagClear) {
  logging::Capture capture;
  AppState s = AppState::create();
  EXPECT_EQ(s.config_snapshot(), config::default_config());
  EXPECT_TRUE(s.dictionary->get().empty());
  for (const auto& flag : {s.mouse_monitor_running, s.is_injecting}) {
    EXPECT_FALSE(flag->load());
  }
  EXPECT_FALSE(capture.contains("Failed to load dictionary"));

  // Fields are shared cells: a task keeps one and sees later changes.
  auto config_cell = s.config;
  s.config->with([](config::AppConfig& c) { c.theme = "dark"; });
  EXPECT_EQ(config_cell->get().theme, "dark");
}

TEST_F(StoreTest, DictionaryFileReadsBlankAsEmptyAndWarnsWhenBroken) {
  write(dir_ / "dictionary.json", "  \n ");
  {
    logging::Capture capture;
    EXPECT_TRUE(AppState::create().dictionary->get().empty());
    EXPECT_FALSE(capture.contains("Failed to load dictionary"));
  }
  write(dir_ / "dictionary.json", R"([{"id":"1","term":"Plinva"}])");
  auto entries = AppState::create().dictionary->get();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].term, "Plinva");

  write(dir_ / "dictionary.json", R"({"id":"1"})");
  logging::Capture capture;
  EXPECT_TRUE(AppState::create().dictionary->get().empty());
  EXPECT_TRUE(capture.contains("[Config] Failed to load dictionary from disk: Failed to parse dictionary file: "));
}

}  // namespace
