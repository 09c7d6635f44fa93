#pragma once
// The command layer as a page reaches it: the in-memory shell with the
// program's windows, the managed application state and pending-update slot,
// and the services the program lends the commands (an opener that records,
// a screen-capture bridge a test arranges).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "asr/model_manager.hpp"
#include "asr/onnx_adapter.hpp"
#include "commands/dispatch.hpp"
#include "commands/services.hpp"
#include "config/dir.hpp"
#include "config/store/app_state.hpp"
#include "history/transcription_store.hpp"
#include "memory/assets.hpp"
#include "platform/fake/opener.hpp"
#include "platform/fake/screen_capture.hpp"
#include "platform/fake/shell.hpp"
#include "support/tool_pool.hpp"
#include "update/update_check.hpp"

namespace commands_test {

using nlohmann::json;

// The parts start-up makes, as a test sets them before its calls.
class FakeParts final : public commands::ProgramParts {
 public:
  std::shared_ptr<const recording::RecordingApp> recording_app() const override { return recording; }
  std::optional<audio_device_monitor::Context> audio() const override { return audio_context; }
  std::shared_ptr<asr::onnx_adapter::OnnxAsrAdapter> onnx_adapter() const override { return adapter; }

  std::shared_ptr<const recording::RecordingApp> recording;
  std::optional<audio_device_monitor::Context> audio_context;
  std::shared_ptr<asr::onnx_adapter::OnnxAsrAdapter> adapter;
};

// A configuration folder emptied before anything is read from it. Listed as
// the first base of a fixture, it runs before CommandTest's members are made
// (the state reads the dictionary from the folder), which SetUp would be too
// late for: a test would then start with what an earlier one left.
class EmptiedConfigDir {
 protected:
  EmptiedConfigDir() { std::filesystem::remove_all(*config::get_config_dir()); }
};

class CommandTest : public ::testing::Test {
 protected:
  CommandTest() {
    services->history = std::make_shared<transcription_storage::History>();
    services->tool_pool = test_support::shared_tool_pool();
    services->uploads = std::make_shared<memory::assets::Uploads>();
    services->opener = opener;
    services->screen_capture = screen_capture;
    parts->adapter = onnx_adapter;
    services->parts = parts;
    shell->manage(state);
    shell->manage(pending);
  }

  platform::InvokeRequest request(std::string_view command, const json& args, std::string window) const {
    platform::InvokeRequest r;
    r.command = std::string(command);
    r.args_json = args.dump();
    r.window_label = std::move(window);
    return r;
  }

  Result<std::string> call(std::string_view command, const json& args = json::object(), std::string window = "main") {
    return commands::invoke(shell.get(), request(command, args, std::move(window)), services);
  }

  // The answer parsed; a failure fails the test.
  json ok(std::string_view command, const json& args = json::object(), std::string window = "main") {
    auto answered = call(command, args, std::move(window));
    EXPECT_TRUE(answered) << command << ": " << (answered ? "" : answered.error());
    return answered ? json::parse(*answered) : json();
  }

  std::string error(std::string_view command, const json& args = json::object()) {
    auto answered = call(command, args);
    EXPECT_FALSE(answered) << command << " answered " << (answered ? *answered : "");
    return answered ? std::string() : answered.error();
  }

  std::vector<std::string> events(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : shell->events_named(name)) out.push_back(e.payload_json);
    return out;
  }

  std::filesystem::path config_dir() const { return *config::get_config_dir(); }

  std::unique_ptr<platform::fake::FakeShell> shell = platform::fake::FakeShell::with_startup_windows();
  std::shared_ptr<config::AppState> state = std::make_shared<config::AppState>(config::AppState::create());
  std::shared_ptr<update_check::PendingUpdate> pending = std::make_shared<update_check::PendingUpdate>();
  std::shared_ptr<platform::fake::FakeOpener> opener = std::make_shared<platform::fake::FakeOpener>();
  std::shared_ptr<platform::fake::FakeScreenCapture> screen_capture =
      std::make_shared<platform::fake::FakeScreenCapture>();
  std::shared_ptr<asr::onnx_adapter::OnnxAsrAdapter> onnx_adapter =
      std::make_shared<asr::onnx_adapter::OnnxAsrAdapter>(std::make_shared<asr::onnx_adapter::DownloadStateCell>());
  std::shared_ptr<FakeParts> parts = std::make_shared<FakeParts>();
  std::shared_ptr<commands::Services> services = std::make_shared<commands::Services>();
};

}  // namespace commands_test
