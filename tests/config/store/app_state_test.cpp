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

// A reader that sleeps until the configuration changes hears every way of
// changing it, after the cell's lock is let go (the listener reads the cell).
TEST_F(StoreTest, TheConfigurationTellsEveryChangeOutsideItsLock) {
  AppState s = AppState::create();
  std::vector<std::optional<std::string>> seen;
  rt::Subscription listening = s.config->changes().listen([&] { seen.push_back(s.config->get().theme); });
  auto next = s.config_snapshot();
  next.theme = "light";
  s.config->set(next);
  s.config->with([](config::AppConfig& c) { c.theme = "dark"; });
  (void)s.config->take();
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"light", "dark", config::AppConfig{}.theme}));
  listening.reset();
  s.config->set(next);
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(StoreTest, DictionaryDocumentReadsBlankAsEmptyAndWarnsWhenBroken) {
  std::filesystem::create_directories(dir_ / "memory");
  write(dir_ / "memory" / "dictionary.md", "  \n ");
  {
    logging::Capture capture;
    EXPECT_TRUE(AppState::create().dictionary->get().empty());
    EXPECT_FALSE(capture.contains("Failed to load dictionary"));
  }
  // The document the corrector reads is the state's dictionary.
  write(dir_ / "memory" / "dictionary.md", "# 2026-12-16\n- Plinva\nk8s -> Kubernetes\n");
  auto entries = AppState::create().dictionary->get();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].term, "Plinva");
  EXPECT_EQ(entries[1].term, "k8s");
  EXPECT_EQ(entries[1].replacement, "Kubernetes");
  // The older file is the migration's to bring in, not the state's to read.
  write(dir_ / "dictionary.json", R"([{"id":"1","term":"older"}])");
  EXPECT_EQ(AppState::create().dictionary->get().size(), 2u);

  std::filesystem::remove(dir_ / "memory" / "dictionary.md");
  std::filesystem::create_directories(dir_ / "memory" / "dictionary.md");
  logging::Capture capture;
  EXPECT_TRUE(AppState::create().dictionary->get().empty());
  EXPECT_TRUE(capture.contains("[Config] Failed to load dictionary from disk: Failed to read dictionary file: "));
}

}  // namespace
