// The local model commands over a model folder the test fills: status,
// recheck (also while a download runs), deletion, the folders and the cancel
// of a download that is not running.
#include "commands/model_commands.hpp"
#include "commands/model_downloads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "asr/model_fixtures.hpp"
#include "asr/model_manager.hpp"
#include "asr/onnx_adapter.hpp"
#include "base/edition.hpp"
#include "command_fixture.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace onnx = asr::onnx_adapter;

class ModelCommandsTest : public commands_test::CommandTest {
 protected:
  void SetUp() override {
    // Retries of a failed request follow each other at once.
    onnx::ModelManagerOptions options;
    options.retry_step = std::chrono::milliseconds(1);
    use_adapter(std::move(options));
    fs::remove_all(manager().models_root());
  }
  void use_adapter(onnx::ModelManagerOptions options) {
    onnx_adapter = std::make_shared<onnx::OnnxAsrAdapter>(std::make_shared<onnx::DownloadStateCell>(), std::move(options));
    parts->adapter = onnx_adapter;
  }
  void set_hub(std::optional<std::string> url) {
    state->config->with([&](config::AppConfig& c) { c.asr.model_hub_url = std::move(url); });
  }
  // The "model-download-status" events, parsed.
  std::vector<json> statuses() {
    std::vector<json> out;
    for (const auto& e : events(onnx::kModelDownloadStatusEvent)) out.push_back(json::parse(e));
    return out;
  }
  bool download_ended() {
    return test_support::wait_until([&] {
      auto s = manager().download_state()->get();
      return !s.in_progress && (s.stage == "completed" || s.stage == "error");
    });
  }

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

// An offline user copies a model's files into the folder the page opens and
// asks the page to look again: the model counts as installed and recognises.
TEST_F(ModelCommandsTest, AModelPutIntoItsFolderIsFoundCheckedAndRecognisesSpeech) {
  EXPECT_EQ(ok("check_model_status")["downloaded"], false);
  EXPECT_EQ(ok("open_model_directory", {{"modelType", "sensevoice-small"}}), json());
  ASSERT_EQ(opener->calls().size(), 1u);
  EXPECT_EQ(opener->calls()[0], "open " + model_dir().string());
  EXPECT_EQ(ok("get_model_directory"), json(model_dir().string()));
  model_fixtures::install_sensevoice(model_dir());
  EXPECT_EQ(ok("recheck_model_files"), json(true));
  EXPECT_EQ(ok("check_model_status")["downloaded"], true);

  state->config->with([](config::AppConfig& c) { c.asr.provider = "local"; });
  json answer = ok("test_asr_performance", {{"config", ok("get_config")}});
  ASSERT_TRUE(answer.is_string()) << answer;
  EXPECT_EQ(json::parse(answer.get<std::string>())["transcription_text"], "hello world") << answer;
}

// Files that are there but fail a download's checks are named, not taken.
TEST_F(ModelCommandsTest, RecheckRefusesFilesThatFailTheChecksOfADownload) {
  onnx::ModelManagerOptions options;
  options.sha256[std::string(model_commands::kDefaultModel)]["model.onnx"] = std::string(64, '0');
  use_adapter(std::move(options));
  install_files();
  EXPECT_EQ(error("recheck_model_files"),
            edition::text("模型校验失败：文件 model.onnx 与模型发布的校验值不符",
                          "Model verification failed: File model.onnx does not match the model's published checksum"));
  EXPECT_NE(download_state()["stage"], "completed");
}

// The files come from the model hub the user set on the Speech page.
TEST_F(ModelCommandsTest, DownloadsComeFromTheHubOfTheSpeechSettings) {
  test_support::HttpServer mirror;
  const std::string folder = "/PlinvaAI/sensevoice-small-quant/resolve/main/";
  // What this build does not carry comes from the hub too.
  for (const auto& file : onnx::get_download_files_for_model(model_commands::kDefaultModel)) {
    mirror.answer(folder + file, 200, file == "model.onnx" ? "tiny model bytes" : "carried " + file,
                  {{"ETag", "\"v1\""}});
  }
  set_hub(mirror.base_url() + "/");
  EXPECT_EQ(ok("get_model_for_language", {{"language", "en"}})["download_base_url"],
            mirror.base_url() + "/PlinvaAI/sensevoice-small-quant/resolve/main");
  EXPECT_EQ(ok("start_model_download"), json());
  ASSERT_TRUE(download_ended());
  EXPECT_EQ(download_state()["stage"], "completed") << download_state();
  EXPECT_EQ(mirror.requests(folder + "model.onnx").size(), 2u)
      << "a HEAD for the size, then the GET";
  EXPECT_EQ(test_support::slurp(model_dir() / "model.onnx"), "tiny model bytes");

  // No hub set: the build's own.
  set_hub(std::nullopt);
  EXPECT_EQ(ok("get_model_for_language", {{"language", "zh"}})["download_base_url"],
            "https://huggingface.co/PlinvaAI/sensevoice-small-quant/resolve/main");
}

TEST_F(ModelCommandsTest, AnUnusableHubAddressIsRefusedBeforeADownloadStarts) {
  set_hub("http://mirror.example");
  EXPECT_EQ(error("start_model_download"), onnx::kInvalidHubAddress);
  EXPECT_EQ(download_state()["stage"], "idle");
  EXPECT_TRUE(statuses().empty());
}

// A hub that cannot be reached: the page hears why in the edition's words,
// the raw text beside it.
TEST_F(ModelCommandsTest, AFailedDownloadIsToldInTheEditionsWords) {
  set_hub("http://127.0.0.1:1");
  EXPECT_EQ(ok("start_model_download"), json());
  // The download task's own last word, after the state has ended.
  ASSERT_TRUE(test_support::wait_until([&] { return statuses().back()["stage"] == "error"; }));
  const json last = statuses().back();
  EXPECT_EQ(last["stage"], "error");
  EXPECT_EQ(last["error"], onnx::kNoAnswerFromHub);
  EXPECT_EQ(last["message"], onnx::kNoAnswerFromHub);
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
  rt::UniqueLock starting(services->model_downloads->start_lock());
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
