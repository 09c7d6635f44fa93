// A user who cannot download a local speech model puts its files into the
// folder the Speech page names, presses the page's "Check the folder", and
// dictates: the real program, on a private desktop, finds the model there and
// recognises the speech with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "asr/model_fixtures.hpp"
#include "base/edition.hpp"
#include "support/dictation_desktop.hpp"

namespace {

namespace fs = std::filesystem;

using test_support::DictationDesktop;

// The JSON of an "ok <JSON>" answer; null for an error.
nlohmann::json answer_of(const std::string& answer) {
  if (!answer.starts_with("ok ")) return nullptr;
  return nlohmann::json::parse(answer.substr(3), nullptr, false);
}

// Opens the Speech page and waits for the control `test_id`; presses it when
// `press` is set.
std::string on_speech_page(const std::string& test_id, bool press) {
  return "(async () => { if (location.hash !== '#/speech') location.hash = '#/speech'; const pick = () => "
         "document.querySelector('[data-testid=\"" +
         test_id +
         "\"]'); for (let i = 0; i < 600 && !pick(); i++) await new Promise((r) => setTimeout(r, 50)); "
         "const b = pick(); if (!b) return 'not shown at ' + location.hash + ': ' + document.body.innerText.slice(0, "
         "400); " +
         (press ? std::string("b.click(); return 'pressed'; })()") : std::string("return 'shown'; })()"));
}

TEST(ModelFolder, AModelPutIntoTheFolderThePageNamesIsFoundAndTakesADictation) {
  DictationDesktop desktop;
  DictationDesktop::Setup setup;
  setup.install_model = false;
  desktop.set_up(setup);
  auto error = desktop.start(DictationDesktop::base_config());
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");

  // Nothing installed: the page's probe says so.
  auto status = answer_of(desktop.invoke("check_model_status", R"({"modelType":"sensevoice-small"})"));
  ASSERT_TRUE(status.is_object()) << desktop.diagnostics();
  EXPECT_EQ(status["downloaded"], false);

  // The Speech page offers to look into the model's folder.
  EXPECT_EQ(desktop.run_in_page("main", on_speech_page("recheck-sensevoice-small", false)), "ok \"shown\"");
  // The user copies the model's files into the folder the page names.
  auto folder = answer_of(desktop.invoke("get_model_directory", R"({"modelType":"sensevoice-small"})"));
  ASSERT_TRUE(folder.is_string()) << desktop.diagnostics();
  const fs::path dir = folder.get<std::string>();
  EXPECT_EQ(dir, desktop.config_dir() / "models" / "sensevoice-small");
  model_fixtures::install_sensevoice(dir);

  EXPECT_EQ(desktop.run_in_page("main", on_speech_page("recheck-sensevoice-small", true)), "ok \"pressed\"")
      << desktop.diagnostics();
  const std::string installed(edition::text("已安装", "Installed"));
  const std::string shown_state =
      "document.querySelector('[data-testid=\"model-state-sensevoice-small\"]')?.textContent ?? ''";
  std::string state;
  EXPECT_TRUE(desktop.wait_for([&] {
    state = desktop.run_in_page("main", shown_state);
    return state.find(installed) != std::string::npos;
  })) << state << desktop.diagnostics();

  ASSERT_EQ(desktop.dictate(), "");
  ASSERT_EQ(desktop.wait_for_recognition(), "");
  std::string text;
  EXPECT_TRUE(desktop.wait_for([&] { return (text = desktop.entry_text()) == "hello world"; }))
      << "the entry holds \"" << text << "\"" << desktop.diagnostics();
}

}  // namespace
