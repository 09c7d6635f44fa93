// The local model commands over a model folder the test fills: status,
// recheck (also while a download runs), deletion, the folders and the cancel
// of a download that is not running.
#include "commands/model_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "asr/model_manager.hpp"
#include "asr/onnx_adapter.hpp"
#include "command_fixture.hpp"
#include "support/wait.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace onnx = asr::onnx_adapter;

class ModelCommandsTest : public commands_test::CommandTest {
 protected:
  void SetUp() override { fs::remove_all(manager().models_root()); }

  onnx::ModelManager& manager() { return onnx_adapter->model_manager(); }
  fs::path model_dir() { return manager().model_dir(model_commands::kDefaultModel); }

  void install_files() {
    fs::create_directories(model_dir());
    for (const auto& name : onnx::required_files_for_model(model_commands::kDefaultModel)) {
      std::ofstream(model_dir() / name) << "model bytes";
    }
  }
  json download_state() { return ok("get_model_download_state"); }
};

TEST_F(ModelCommandsTest, StatusOfAMissingModelPreparesItsFolder) {
  json status = ok("check_model_status");
  EXPECT_EQ(status["downloaded"], false);
  EXPECT_TRUE(fs::is_directory(model_dir()));
  EXPECT_EQ(ok("check_language_model_status", {{"language", "en"}}), status);
  EXPECT_EQ(ok("get_model_for_language", {{"language", "zh"}})["dir_name"], "sensevoice-small");
}

TEST_F(ModelCommandsTest, RecheckFindsTheFilesAndMarksTheModelReady) {
  EXPECT_EQ(ok("recheck_model_files"), json(false));
  install_files();
  EXPECT_EQ(ok("recheck_model_files"), json(true));
  json state = download_state();
  EXPECT_EQ(state["stage"], "completed");
  EXPECT_EQ(state["message"], model_commands::kRecheckReady);
  EXPECT_EQ(state["in_progress"], false);
  EXPECT_EQ(ok("check_model_status")["downloaded"], true);
}

TEST_F(ModelCommandsTest, RecheckDuringADownloadLeavesItsStateAlone) {
  install_files();
  onnx::DownloadState running{true, std::string("sensevoice-small"), "downloading", 42.0f, std::string("half"),
                              std::nullopt};
  manager().download_state()->set(running);
  EXPECT_EQ(ok("recheck_model_files"), json(true));
  EXPECT_EQ(manager().download_state()->get(), running);
  // A second start is refused while one runs.
  EXPECT_EQ(error("start_model_download"), model_commands::kAlreadyDownloading);
  EXPECT_EQ(manager().download_state()->get(), running);
}

TEST_F(ModelCommandsTest, AStartWhileAnotherIsStartingAnswersAtOnce) {
  // What a forced start holds while it waits for the running download to stop.
  std::unique_lock starting(model_commands::download_start_lock());
  std::atomic<bool> answered{false};
  std::string answer;
  std::thread second([&] {
    answer = error("start_model_download", {{"force", true}});
    answered = true;
  });
  const bool in_time = test_support::wait_until([&] { return answered.load(); });  // bounds a hang only
  starting.unlock();
  second.join();
  ASSERT_TRUE(in_time) << "the start waited for the one under way";
  EXPECT_EQ(answer, model_commands::kAlreadyStarting);
}

TEST_F(ModelCommandsTest, CancelWithoutADownloadClearsTheStagingFiles) {
  fs::path staging = manager().staging_dir(model_commands::kDefaultModel);
  fs::create_directories(staging);
  std::ofstream(staging / "part") << "x";
  EXPECT_EQ(ok("cancel_model_download"), json());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(download_state()["stage"], "idle");
}

TEST_F(ModelCommandsTest, DeleteAndFolders) {
  install_files();
  EXPECT_EQ(ok("delete_model"), json());
  EXPECT_FALSE(onnx::model_dir_has_required_files(model_dir(), onnx::required_files_for_model("sensevoice-small")));
  EXPECT_EQ(ok("get_model_directory"), json((onnx::ModelManager::default_models_root() / "sensevoice-small").string()));
  EXPECT_EQ(ok("open_model_directory"), json());
  EXPECT_EQ(ok("open_model_directory", {{"modelType", "other-model"}}), json());
  ASSERT_EQ(opener->calls().size(), 2u);
  EXPECT_EQ(opener->calls()[0], "open " + manager().models_root().string());
  EXPECT_EQ(opener->calls()[1], "open " + manager().model_dir("other-model").string());
  EXPECT_TRUE(fs::is_directory(manager().model_dir("other-model")));
}

}  // namespace
