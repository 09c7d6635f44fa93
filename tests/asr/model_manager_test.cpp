#include "asr/model_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/edition.hpp"
#include "base/logging.hpp"
#include "hub_server.hpp"
#include "model_fixtures.hpp"
#include "net/http_client.hpp"
#include "rt/clock.hpp"
#include "support/net_scopes.hpp"
#include "support/proxy_servers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/wait.hpp"

namespace asr::onnx_adapter {
// For the assertions' messages.
std::ostream& operator<<(std::ostream& out, const DownloadFailure& failure) { return out << failure.message; }
}  // namespace asr::onnx_adapter

namespace {

using namespace asr::onnx_adapter;
namespace mf = model_fixtures;
using test_hub::File;
using test_hub::HubServer;

const std::vector<std::string> kParakeetFiles{"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx",
                                              "nemo128.onnx", "vocab.txt", "config.json"};

std::string bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 61);
  return s;
}

// Records every event the manager emits.
struct Events {
  std::mutex mutex;
  std::vector<nlohmann::json> payloads;
  std::vector<std::string> raw;
  EventEmitter emitter() {
    return [this](std::string_view name, const nlohmann::ordered_json& json) -> Status {
      const std::string payload = json.dump();
      EXPECT_EQ(name, "model-download-status");
      std::lock_guard lock(mutex);
      raw.push_back(payload);
      payloads.push_back(nlohmann::json::parse(payload));
      return {};
    };
  }
  bool wait_for_count(const std::string& stage, std::size_t count) {
    return test_support::wait_until([&] {
      std::lock_guard lock(mutex);
      std::size_t n = 0;
      for (auto& p : payloads) n += p["stage"] == stage;
      return n >= count;
    });
  }
  std::vector<std::string> stages() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& p : payloads) {
      std::string s = p["stage"];
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }
};

class Models : public ::testing::Test {
 protected:
  Models() { make_manager(); }

  void make_manager(BundledResources bundled = {"[\"<unk>\"]", "model: tiny\n"}) {
    ModelManagerOptions options;
    options.models_root = root();
    options.hub = {base_override_.empty() ? hub_.base_url() : base_override_, "org", "https://example.invalid/source"};
    options.clock = clock_;
    options.network = network_;
    if (proxy_) options.proxy = [this] { return *proxy_; };
    options.bundled = bundled;
    options.sha256 = pins_;
    options.retry_step = std::chrono::milliseconds(1);
    manager_ = std::make_unique<ModelManager>(state_, options);
    manager_->set_event_emitter(events_.emitter());
  }
  fs::path root() const { return dir_.path() / "models"; }
  std::string hub_path(const std::string& repo, const std::string& file) {
    return "/org/" + repo + "/resolve/main/" + file;
  }
  void serve_sensevoice(const std::string& model, const std::string& etag = "\"v1\"") {
    hub_.put(hub_path("sensevoice-small-quant", "model.onnx"), File{model, etag});
  }
  // Waits until the stalled download has written `size` bytes of its part file.
  bool wait_for_part(const std::string& file, std::uintmax_t size) {
    const fs::path part = root() / "sensevoice-small.downloading" / (file + ".part");
    return test_support::wait_until([&] {
      std::error_code ec;
      return fs::file_size(part, ec) == size && !ec;
    });
  }
  // The second GET of model.onnx went on from a part of `offset` bytes of the
  // version `etag`, and the installed file is `weights`.
  void expect_resumed_from(std::size_t offset, const std::string& etag, const std::string& weights) {
    auto gets = hub_.requests("GET", "/model.onnx");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1].header("range"), "bytes=" + std::to_string(offset) + "-");
    EXPECT_EQ(gets[1].header("if-range"), etag);
    EXPECT_EQ(test_support::slurp(root() / "sensevoice-small" / "model.onnx"), weights);
  }
  // Runs a download on its own thread.
  std::future<Download<fs::path>> start(std::string id) {
    return std::async(std::launch::async, [this, id] { return manager_->download_model_artifacts(id); });
  }

  test_support::TempDir dir_;
  HubServer hub_;
  // None: the shared HTTP client of the proxy mode in force.
  std::optional<net::ProxyMode> proxy_ = net::ProxyMode::none();
  // The hub's network; none: the process's.
  std::shared_ptr<net::Network> network_;
  std::string base_override_;
  rt::Clock* clock_ = nullptr;
  std::map<std::string, std::map<std::string, std::string>> pins_;
  std::shared_ptr<DownloadStateCell> state_ = std::make_shared<DownloadStateCell>();
  Events events_;
  std::unique_ptr<ModelManager> manager_;
};

// ------------------------------------------------------------- catalogue

TEST(ModelCatalogue, FilesUrlsAndEstimatesPerModel) {
  BundledResources carried{"[]", "x: 1\n"};
  EXPECT_EQ(get_download_files_for_model(kSenseVoiceId, carried), std::vector<std::string>{"model.onnx"});
  EXPECT_EQ(get_download_files_for_model(kSenseVoiceId, {}),
            (std::vector<std::string>{"model.onnx", "tokens.json", "config.yaml"}));
  EXPECT_EQ(get_download_files_for_model(kParakeetV2Id, {}), kParakeetFiles);
  EXPECT_EQ(get_download_files_for_model("unknown", carried), std::vector<std::string>{"model.onnx"});
  EXPECT_EQ(required_files_for_model("unknown"),
            (std::vector<std::string>{"model.onnx", "tokens.json", "config.yaml"}));
  EXPECT_EQ(model_file_urls(kParakeetV3Id, {"vocab.txt"}, {"https://hub.example", "acme", ""}),
            std::vector<std::string>{"https://hub.example/acme/parakeet-tdt-0.6b-v3-int8/resolve/main/vocab.txt"});
  EXPECT_EQ(model_file_urls("unknown", {"model.onnx"}, {"https://h", "o", ""}),
            std::vector<std::string>{"https://h/o/sensevoice-small-quant/resolve/main/model.onnx"});

  struct Case {
    const char* name;
    std::uint64_t size;
  };
  const Case cases[] = {{"encoder-model.int8.onnx", 683671552},  {"decoder_joint-model.int8.onnx", 20971520},
                        {"joint.bin", 20971520},                 {"model.onnx", 241172480},
                        {"my-model.onnx", 524288},               {"vocab.txt", 524288}};
  for (const auto& c : cases) EXPECT_EQ(estimated_file_size(c.name), c.size) << c.name;
}

// The hub address the user sets on the Speech page: a blank one keeps the
// build's; only https, or plain http to this machine, is used.
TEST(ModelCatalogue, TheHubAddressTheUserSetsIsCheckedBeforeUse) {
  const HubSettings build;
  EXPECT_EQ(build.base_url, kDefaultModelHubUrl);
  EXPECT_EQ(model_base_url(kSenseVoiceId), "https://huggingface.co/PlinvaAI/sensevoice-small-quant/resolve/main");
  struct Case {
    std::optional<std::string> configured;
    std::optional<std::string> base;  // none: refused
  };
  const Case cases[] = {
      {std::nullopt, std::string(kDefaultModelHubUrl)},
      {std::string("   "), std::string(kDefaultModelHubUrl)},
      {std::string(" https://mirror.example/hf/ "), std::string("https://mirror.example/hf")},
      {std::string("HTTPS://Mirror.Example"), std::string("HTTPS://Mirror.Example")},
      {std::string("http://127.0.0.1:8080"), std::string("http://127.0.0.1:8080")},
      {std::string("http://localhost:1/models"), std::string("http://localhost:1/models")},
      {std::string("http://[::1]:9"), std::string("http://[::1]:9")},
      {std::string("http://mirror.example"), std::nullopt},
      {std::string("ftp://mirror.example"), std::nullopt},
      {std::string("mirror.example"), std::nullopt},
      {std::string("https://user:secret@mirror.example"), std::nullopt},
      {std::string("https://mirror.example/?token=1"), std::nullopt},
      {std::string("https://mirror.example/#top"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.value_or("(none)"));
    auto hub = hub_settings_for(c.configured, build);
    ASSERT_EQ(hub.has_value(), c.base.has_value()) << (hub ? hub->base_url : hub.error());
    if (hub) {
      EXPECT_EQ(hub->base_url, *c.base);
      EXPECT_EQ(hub->organisation, build.organisation);
      EXPECT_EQ(hub->source_page, build.source_page);
    } else {
      EXPECT_EQ(hub.error(), kInvalidHubAddress);
    }
  }
}

// The Speech page names the build's hub and each model's files as the core
// knows them: what it tells a user to put into a folder is what counts.
TEST(ModelCatalogue, ThePageKnowsTheHubAndTheFilesOfEveryModel) {
  std::ifstream file(std::string(PLINVA_TEST_FIXTURES_DIR) + "/../../frontend/src/logic/models.ts");
  ASSERT_TRUE(file) << "the pages' model table";
  std::stringstream text;
  text << file.rdbuf();
  const std::string source = text.str();
  std::smatch hub;
  ASSERT_TRUE(std::regex_search(source, hub, std::regex(R"re(DEFAULT_MODEL_HUB_URL = "([^"]+)")re")));
  EXPECT_EQ(hub[1].str(), kDefaultModelHubUrl);
  for (const auto& spec : catalogue()) {
    SCOPED_TRACE(std::string(spec.id));
    std::smatch row;
    const std::regex pattern("\"" + std::regex_replace(std::string(spec.id), std::regex(R"([.])"), R"(\.)") +
                             R"re(": \[([^\]]*)\])re");
    ASSERT_TRUE(std::regex_search(source, row, pattern));
    std::vector<std::string> files;
    const std::string list = row[1].str();
    const std::regex name(R"re("([^"]+)")re");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), name); it != std::sregex_iterator(); ++it) {
      files.push_back((*it)[1]);
    }
    EXPECT_EQ(files, required_files_for_model(spec.id));
  }
}

TEST(ModelCatalogue, ProviderSelectsTheLocalModelId) {
  struct Case {
    LocalModelSelection selection;
    std::string_view want;
  };
  const Case cases[] = {
      {{"local_parakeet", std::nullopt}, kParakeetV3Id},
      {{"local_parakeet", std::string("")}, kParakeetV3Id},
      {{"local_parakeet", std::string(kParakeetV2Id)}, kParakeetV2Id},
      {{"local", std::string(kParakeetV2Id)}, kSenseVoiceId},
      {{"volcengine", std::nullopt}, kSenseVoiceId},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_local_onnx_model_dir(c.selection), c.want);
}

TEST(ModelCatalogue, ProxyUrlsAreCheckedBeforeUse) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {{"http://proxy.local:3128", true}, {"https://proxy.local", true},
                        {"socks5://127.0.0.1:1080", true},  {"socks5h://user:pw@proxy:1080", true},
                        {"socks5://proxy", false},          {"ftp://proxy:21", false},
                        {"not a url", false},               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(validate_proxy_url(c.url).has_value(), c.ok) << c.url;
}

TEST(ModelCatalogue, ErrorTextsWithChineseBecomeUserSentences) {
  EXPECT_EQ(localize_error_message("Download failed: HTTP 404", "fallback"), "Download failed: HTTP 404");
  EXPECT_EQ(localize_error_message("  ", "fallback"), "fallback");
  EXPECT_EQ(localize_error_message("网络连接失败", "fallback"), edition::text("连接失败，请检查网络后重试", "Connection failed. Check your network and try again"));
  EXPECT_EQ(localize_error_message("请求超时", "fallback"), edition::text("请求超时，请检查网络后重试", "Request timed out. Check your network and try again"));
  EXPECT_EQ(localize_error_message("AUTH_EXPIRED:未登录", "fallback"),
            edition::text("AUTH_EXPIRED: 请登录并确认会员有效", "AUTH_EXPIRED: Please sign in and make sure your membership is active"));
  EXPECT_EQ(localize_error_message("奇怪的事情", "fallback"), edition::text("奇怪的事情", "fallback"));
}

// ------------------------------------------------------------- directories

TEST_F(Models, InstalledMeansEveryRequiredFileIsNonEmpty) {
  EXPECT_FALSE(manager_->locate_existing_model(kSenseVoiceId));
  mf::install_sensevoice(root() / "sensevoice-small");
  EXPECT_EQ(*manager_->locate_existing_model(kSenseVoiceId), root() / "sensevoice-small" / "model.onnx");
  mf::write(root() / "sensevoice-small" / "config.yaml", "");
  EXPECT_FALSE(manager_->locate_existing_model(kSenseVoiceId));

  mf::install_parakeet(root() / std::string(kParakeetV3Id));
  auto path = manager_->locate_existing_model(kParakeetV3Id);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "model.onnx");
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_EQ(installed_model_presence(*manager_), std::make_pair(false, true));
}

TEST_F(Models, LegacySenseVoiceFolderIsRenamedAndCompletedWithTheCarriedFiles) {
  mf::write(root() / "zr-voice-s-quant" / "model.onnx", "weights");
  manager_->migrate_legacy_dirs_at_startup();
  const fs::path dir = root() / "sensevoice-small";
  EXPECT_FALSE(fs::exists(root() / "zr-voice-s-quant"));
  EXPECT_EQ(test_support::slurp(dir / "model.onnx"), "weights");
  EXPECT_EQ(test_support::slurp(dir / "tokens.json"), "[\"<unk>\"]");
  EXPECT_EQ(test_support::slurp(dir / "config.yaml"), "model: tiny\n");
  EXPECT_EQ(installed_model_presence(*manager_), std::make_pair(true, false));
}

TEST_F(Models, LegacyMigrationCases) {
  const fs::path legacy = root() / "zr-voice-p-v3-int8";
  const fs::path target = root() / std::string(kParakeetV3Id);
  auto fill_legacy = [&] {
    for (const auto& f : kParakeetFiles) mf::write(legacy / f, "legacy " + f);
  };

  // A complete new directory wins: the legacy one is removed, nothing migrates.
  fill_legacy();
  mf::install_parakeet(target);
  const std::string vocab = test_support::slurp(target / "vocab.txt");
  EXPECT_FALSE(manager_->migrate_legacy_for_model(kParakeetV3Id));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(test_support::slurp(target / "vocab.txt"), vocab);

  // An incomplete new directory (even an empty one) is filled by copying;
  // its non-empty files stay, empty ones are replaced.
  fs::remove_all(target);
  fill_legacy();
  mf::write(target / "vocab.txt", "mine");
  mf::write(target / "config.json", "");
  EXPECT_TRUE(manager_->migrate_legacy_for_model(kParakeetV3Id));
  EXPECT_EQ(test_support::slurp(target / "vocab.txt"), "mine");
  EXPECT_EQ(test_support::slurp(target / "config.json"), "legacy config.json");
  EXPECT_FALSE(fs::exists(legacy));

  // A legacy folder missing a file is left alone.
  fs::remove_all(target);
  fill_legacy();
  fs::remove(legacy / "nemo128.onnx");
  EXPECT_FALSE(manager_->migrate_legacy_for_model(kParakeetV3Id));
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_FALSE(fs::exists(target));

  // Other ids never migrate.
  EXPECT_FALSE(manager_->migrate_legacy_for_model(kParakeetV2Id));
  EXPECT_FALSE(manager_->migrate_legacy_for_model("custom"));
}

TEST_F(Models, LookupRemovesALegacyFolderLeftBesideACompleteModel) {
  mf::install_sensevoice(root() / "sensevoice-small");
  mf::write(root() / "zr-voice-s-quant" / "model.onnx", "old");
  EXPECT_TRUE(manager_->locate_existing_model(kSenseVoiceId));
  EXPECT_FALSE(fs::exists(root() / "zr-voice-s-quant"));
}

TEST_F(Models, CarriedResourcesNeverOverwriteExistingFiles) {
  const fs::path dir = root() / "x";
  mf::write(dir / "tokens.json", "");
  copy_bundled_resources_to(dir, {"carried tokens", "carried config"});
  EXPECT_EQ(test_support::slurp(dir / "tokens.json"), "");
  EXPECT_EQ(test_support::slurp(dir / "config.yaml"), "carried config");
  copy_bundled_resources_to(root() / "y", {});
  EXPECT_FALSE(fs::exists(root() / "y" / "tokens.json"));
}

// ------------------------------------------------------------- state

TEST_F(Models, StateUpdatesAreStoredClampedAndAnnouncedInOrder) {
  manager_->set_download_state("m", "downloading", 120.0f, "msg", std::nullopt, true);
  DownloadState s = state_->get();
  EXPECT_EQ(s.progress, 100.0f);
  EXPECT_EQ(s.model_type, "m");
  EXPECT_EQ(events_.raw.back(),
            R"({"modelType":"m","stage":"downloading","progress":120.0,"message":"msg","inProgress":true,"error":null})");
  EXPECT_EQ(download_state_to_json(s).dump(),
            R"({"in_progress":true,"model_type":"m","stage":"downloading","progress":100.0,"message":"msg"})");

  manager_->set_event_emitter(nullptr);
  manager_->set_download_state("m", "error", -3.0f, std::nullopt, std::string("boom"), false);
  EXPECT_EQ(state_->get().progress, 0.0f);
  EXPECT_EQ(state_->get().last_error, "boom");
  EXPECT_EQ(events_.raw.size(), 1u);
}

TEST_F(Models, PartialProgressComesFromTheStagingDirectory) {
  const fs::path staging = root() / "sensevoice-small.downloading";
  EXPECT_FALSE(manager_->partial_download_progress(kSenseVoiceId));
  mf::write(staging / "model.onnx.part", "");
  EXPECT_FALSE(manager_->partial_download_progress(kSenseVoiceId));
  struct Case {
    std::uintmax_t size;
    float want;
  };
  const Case cases[] = {{10485760, 10485760.0f * 100 / 241172480}, {1024, 1.0f}, {300000000, 99.0f}};
  for (const auto& c : cases) {
    fs::resize_file(staging / "model.onnx.part", c.size);
    EXPECT_NEAR(*manager_->partial_download_progress(kSenseVoiceId), c.want, 1e-3) << c.size;
  }
}

TEST_F(Models, StatusJsonForInstalledAndMissingModels) {
  mf::install_parakeet(root() / std::string(kParakeetV3Id));
  auto installed = model_status_to_json(manager_->model_status(kParakeetV3Id));
  EXPECT_EQ(installed["downloaded"], true);
  EXPECT_EQ(installed["size_bytes"], 0);
  EXPECT_TRUE(std::string(installed["path"]).ends_with("model.onnx"));
  EXPECT_TRUE(installed["download_progress"].is_null());
  EXPECT_FALSE(installed.contains("partial_progress"));

  EXPECT_EQ(model_status_to_json(manager_->model_status(kParakeetV2Id)).dump(),
            R"({"downloaded":false,"size_bytes":0,"path":null,"download_progress":null})");
  mf::write(root() / (std::string(kParakeetV2Id) + ".downloading") / "vocab.txt", "abc");
  EXPECT_TRUE(model_status_to_json(manager_->model_status(kParakeetV2Id)).contains("partial_progress"));
}

// ------------------------------------------------------------- downloads

TEST_F(Models, DownloadsVerifiesAndInstallsASenseVoiceModel) {
  const std::string weights = bytes(300000, 'w');
  serve_sensevoice(weights);
  auto path = manager_->download_model_artifacts(kSenseVoiceId);
  ASSERT_TRUE(path) << path.error();
  const fs::path dir = root() / "sensevoice-small";
  EXPECT_EQ(*path, dir / "model.onnx");
  EXPECT_EQ(test_support::slurp(dir / "model.onnx"), weights);
  EXPECT_EQ(test_support::slurp(dir / "tokens.json"), "[\"<unk>\"]");
  EXPECT_FALSE(fs::exists(root() / "sensevoice-small.downloading"));
  EXPECT_EQ(events_.stages(), (std::vector<std::string>{"checking", "downloading", "verifying", "completed"}));
  EXPECT_EQ(state_->get(), (DownloadState{false, std::string(kSenseVoiceId), "completed", 100.0f,
                                          std::string(edition::text("模型已就绪", "Model is ready")), std::nullopt}));
  for (auto& p : events_.payloads) {
    if (p["stage"] != "downloading") continue;
    std::string message = p["message"];
    double progress = p["progress"];
    const double cap = message.starts_with("Preparing") ? 97.0 : message.starts_with("Downloading") ? 98.0 : 99.0;
    EXPECT_LE(progress, cap) << message;
  }
  auto gets = hub_.requests("GET", "/model.onnx");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].header("referer"), hub_.base_url() + "/");
  EXPECT_EQ(gets[0].header("user-agent"), "QuenlarkDesktop/0.2 (+https://example.invalid/source)");
  EXPECT_TRUE(gets[0].header("range").empty());

  // A second run finds it installed and asks nothing of the hub.
  const auto before = hub_.requests().size();
  events_.payloads.clear();
  ASSERT_TRUE(manager_->download_model_artifacts(kSenseVoiceId));
  EXPECT_EQ(hub_.requests().size(), before);
  EXPECT_EQ(events_.stages(), (std::vector<std::string>{"checking", "completed"}));
}

// A download asked of another hub (the user's) goes there alone, with that
// hub named as the referrer.
TEST_F(Models, ADownloadComesFromTheHubItIsGiven) {
  HubServer mirror;
  const std::string weights = bytes(5000, 'm');
  mirror.put("/hf/org/sensevoice-small-quant/resolve/main/model.onnx", File{weights, "\"m1\""});
  HubSettings hub{mirror.base_url() + "/hf", "org", "https://example.invalid/source"};
  auto path = manager_->download_model_artifacts(kSenseVoiceId, hub);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(test_support::slurp(root() / "sensevoice-small" / "model.onnx"), weights);
  EXPECT_TRUE(hub_.requests().empty());
  auto gets = mirror.requests("GET", "/model.onnx");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].header("referer"), mirror.base_url() + "/hf/");
}

// Files the user put into a model's folder are held to what a download's are.
TEST_F(Models, FilesPutIntoTheFolderPassTheChecksOfADownload) {
  const fs::path dir = root() / "sensevoice-small";
  auto failure = manager_->verify_model_files(kSenseVoiceId);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error(), edition::text("缺少必需的文件：model.onnx", "Missing required file: model.onnx"));
  mf::install_sensevoice(dir);
  EXPECT_TRUE(manager_->verify_model_files(kSenseVoiceId));
  std::ofstream(dir / "config.yaml", std::ios::trunc).flush();
  failure = manager_->verify_model_files(kSenseVoiceId);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error(), edition::text("缺少必需的文件：config.yaml", "Missing required file: config.yaml"));
  mf::write(dir / "config.yaml", "encoder: tiny\n");

  // A published checksum the file does not match refuses it.
  pins_[std::string(kSenseVoiceId)]["tokens.json"] = std::string(64, 'a');
  make_manager();
  failure = manager_->verify_model_files(kSenseVoiceId);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error(), edition::text("文件 tokens.json 与模型发布的校验值不符",
                                           "File tokens.json does not match the model's published checksum"));
  mf::write(dir / "tokens.json", "payload");
  // SHA-256 of "payload".
  pins_[std::string(kSenseVoiceId)]["tokens.json"] = "239f59ed55e737c77147cf55ad0c1b030b6d7ee748a7426952f9b852d5a935e5";
  make_manager();
  EXPECT_TRUE(manager_->verify_model_files(kSenseVoiceId));
  EXPECT_FALSE(manager_->verify_model_files("../sensevoice-small"));
}

TEST_F(Models, FilesTheProgramDoesNotCarryComeFromTheHub) {
  make_manager(BundledResources{});
  serve_sensevoice(bytes(5000, 'm'));
  hub_.put(hub_path("sensevoice-small-quant", "tokens.json"), File{"[\"a\"]", ""});
  hub_.put(hub_path("sensevoice-small-quant", "config.yaml"), File{"k: v\n", ""});
  ASSERT_TRUE(manager_->download_model_artifacts(kSenseVoiceId));
  EXPECT_EQ(test_support::slurp(root() / "sensevoice-small" / "tokens.json"), "[\"a\"]");
  EXPECT_EQ(test_support::slurp(root() / "sensevoice-small" / "config.yaml"), "k: v\n");
}

TEST_F(Models, ParakeetFilesAreFetchedSmallestFirst) {
  const std::map<std::string, std::size_t> sizes{{"encoder-model.int8.onnx", 9000},
                                                 {"decoder_joint-model.int8.onnx", 4000},
                                                 {"nemo128.onnx", 2000},
                                                 {"vocab.txt", 30},
                                                 {"config.json", 2}};
  for (auto& [f, n] : sizes) hub_.put(hub_path("parakeet-tdt-0.6b-v2-int8", f), File{bytes(n, f[0]), ""});
  ASSERT_TRUE(manager_->download_model_artifacts(kParakeetV2Id));
  std::vector<std::string> order;
  for (auto& r : hub_.requests()) {
    if (r.method == "GET") order.push_back(r.path.substr(r.path.rfind('/') + 1));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"config.json", "vocab.txt", "nemo128.onnx",
                                             "decoder_joint-model.int8.onnx", "encoder-model.int8.onnx"}));
}

TEST_F(Models, PauseKeepsThePartAndTheNextRunResumesWithTheSameFileOnly) {
  const std::string weights = bytes(200000, 'p');
  serve_sensevoice(weights, "\"etag-1\"");
  hub_.stall_after(hub_path("sensevoice-small-quant", "model.onnx"), 50000);
  auto run = start(std::string(kSenseVoiceId));
  ASSERT_TRUE(hub_.wait_stalled(test_support::kHangBound));
  ASSERT_TRUE(wait_for_part("model.onnx", 50000));
  ASSERT_TRUE(manager_->request_pause());
  auto paused = run.get();
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().interrupt, DownloadInterrupt::Paused);
  DownloadState s = state_->get();
  EXPECT_EQ(s.stage, "paused");
  EXPECT_FALSE(s.in_progress);
  EXPECT_GT(s.progress, 0.0f);
  const fs::path part = root() / "sensevoice-small.downloading" / "model.onnx.part";
  EXPECT_EQ(fs::file_size(part), 50000u);
  EXPECT_FALSE(manager_->request_pause());  // nothing runs now

  hub_.release_stall();
  ASSERT_TRUE(manager_->download_model_artifacts(kSenseVoiceId));
  expect_resumed_from(50000, "\"etag-1\"", weights);
}

TEST_F(Models, ResumeFallsBackToTheWholeFileWhenTheServerCannotContinueIt) {
  struct Case {
    const char* name;
    bool by_date;          // the hub names versions by Last-Modified instead of ETag
    bool ignore_ranges;    // answers 200 to a range
    bool change_file;      // a new version is on the hub when the download resumes
    bool ignore_if_range;  // answers the range of the new version anyway
    std::vector<std::string> ranges_after_pause;  // of the GETs after the pause
  };
  const Case cases[] = {
      {"server ignores ranges", false, true, false, false, {"bytes=40000-"}},
      {"file changed on the hub", false, false, true, false, {"bytes=40000-"}},
      {"206 of another ETag", false, false, true, true, {"bytes=40000-", ""}},
      {"206 of another Last-Modified", true, false, true, true, {"bytes=40000-", ""}},
  };
  const std::string path = hub_path("sensevoice-small-quant", "model.onnx");
  for (const auto& c : cases) {
    fs::remove_all(root());
    const std::string first = bytes(120000, 'a');
    const std::string second = bytes(120000, 'z');
    auto version = [&](const std::string& content, const char* tag) {
      return c.by_date ? File{content, "", tag} : File{content, std::string("\"") + tag + "\""};
    };
    hub_.put(path, version(first, "Mon, 01 Jan 2024 00:00:00 GMT"));
    hub_.set_ignore_ranges(false);
    hub_.set_ignore_if_range(false);
    hub_.stall_after(path, 40000);
    auto run = start(std::string(kSenseVoiceId));
    ASSERT_TRUE(hub_.wait_stalled(test_support::kHangBound)) << c.name;
    ASSERT_TRUE(wait_for_part("model.onnx", 40000)) << c.name;
    manager_->request_pause();
    ASSERT_FALSE(run.get());
    hub_.release_stall();
    const std::size_t gets_before = hub_.requests("GET", "/model.onnx").size();

    hub_.set_ignore_ranges(c.ignore_ranges);
    hub_.set_ignore_if_range(c.ignore_if_range);
    if (c.change_file) hub_.put(path, version(second, "Tue, 02 Jan 2024 00:00:00 GMT"));
    ASSERT_TRUE(manager_->download_model_artifacts(kSenseVoiceId)) << c.name;
    // Never the old part with the new version's tail.
    EXPECT_EQ(test_support::slurp(root() / "sensevoice-small" / "model.onnx"), c.change_file ? second : first)
        << c.name;
    auto gets = hub_.requests("GET", "/model.onnx");
    std::vector<std::string> ranges;
    for (std::size_t i = gets_before; i < gets.size(); ++i) ranges.push_back(gets[i].header("range"));
    EXPECT_EQ(ranges, c.ranges_after_pause) << c.name;
  }
}

TEST_F(Models, ARedirectToAnotherSchemeIsARequestFailure) {
  const std::string path = hub_path("sensevoice-small-quant", "model.onnx");
  for (const char* target : {"file:///etc/passwd", "ftp://127.0.0.1/model.onnx"}) {
    fs::remove_all(root());
    hub_.redirect(path, target);
    const std::size_t gets_before = hub_.requests("GET", "/model.onnx").size();
    logging::Capture capture;
    auto r = manager_->download_model_artifacts(kSenseVoiceId);
    ASSERT_FALSE(r) << target;
    const std::string scheme = std::string(target).substr(0, std::string(target).find(':'));
    const std::string text = "Download model.onnx failed: the server redirected it to an unsupported address (" +
                             scheme + "), only http and https are allowed";
    EXPECT_EQ(r.error().message, text) << target;
    // Retried like any request that got no answer for the file (three
    // attempts for a file of this size), then reported.
    EXPECT_EQ(hub_.requests("GET", "/model.onnx").size() - gets_before, 3u) << target;
    EXPECT_TRUE(capture.contains("Download model.onnx failed after all retries")) << target;
    EXPECT_FALSE(capture.contains("/etc/passwd")) << target;
    const DownloadState s = state_->get();
    EXPECT_EQ(s.stage, "error");
    EXPECT_EQ(s.last_error, text);
  }
}

TEST_F(Models, RejectedResumeStartsAgainFromZero) {
  // A part file as long as the whole file but never moved: the server answers 416.
  const std::string weights = bytes(3000, 'r');
  serve_sensevoice(weights, "\"r\"");
  const fs::path staging = root() / "sensevoice-small.downloading";
  mf::write(staging / "model.onnx.part", weights);
  mf::write(staging / "model.onnx.part.validator", "\"r\"");
  hub_.set_hide_length(true);  // no size known: the part is not judged by size
  ASSERT_TRUE(manager_->download_model_artifacts(kSenseVoiceId));
  auto gets = hub_.requests("GET", "/model.onnx");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].header("range"), "bytes=3000-");
  EXPECT_TRUE(gets[1].header("range").empty());
  EXPECT_EQ(test_support::slurp(root() / "sensevoice-small" / "model.onnx"), weights);
}

TEST_F(Models, APartWithoutItsValidatorIsNotContinued) {
  const std::string weights = bytes(3000, 'q');
  serve_sensevoice(weights);
  mf::write(root() / "sensevoice-small.downloading" / "model.onnx.part", "stale bytes of another file");
  ASSERT_TRUE(manager_->download_model_artifacts(kSenseVoiceId));
  auto gets = hub_.requests("GET", "/model.onnx");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_TRUE(gets[0].header("range").empty());
  EXPECT_EQ(test_support::slurp(root() / "sensevoice-small" / "model.onnx"), weights);
}

TEST_F(Models, StagedFilesAreCheckedAgainstTheAnnouncedSize) {
  const std::string weights = bytes(4000, 's');
  serve_sensevoice(weights);
  const fs::path staging = root() / "sensevoice-small.downloading";
  // A finished file of the right size is kept; of another size it is fetched again.
  mf::write(staging / "model.onnx", weights);
  ASSERT_TRUE(manager_->download_model_artifacts(kSenseVoiceId));
  EXPECT_TRUE(hub_.requests("GET", "/model.onnx").empty());

  fs::remove_all(root());
  logging::Capture capture;
  mf::write(staging / "model.onnx", "short");
  mf::write(staging / "model.onnx.part", bytes(5000, 'x'));  // larger than the file: deleted
  ASSERT_TRUE(manager_->download_model_artifacts(kSenseVoiceId));
  EXPECT_EQ(test_support::slurp(root() / "sensevoice-small" / "model.onnx"), weights);
  EXPECT_TRUE(capture.contains("File model.onnx size mismatch (expected: 4000 bytes, actual: 5 bytes), re-downloading"));
}

TEST_F(Models, ChecksumMismatchIsRefusedBeforeTheMove) {
  serve_sensevoice("payload");
  pins_[std::string(kSenseVoiceId)]["model.onnx"] = std::string(64, '0');
  make_manager();
  auto r = manager_->download_model_artifacts(kSenseVoiceId);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "File model.onnx failed its SHA-256 check, auto-deleted, please retry");
  EXPECT_FALSE(fs::exists(root() / "sensevoice-small" / "model.onnx"));
  EXPECT_FALSE(fs::exists(root() / "sensevoice-small.downloading" / "model.onnx.part"));
  EXPECT_EQ(state_->get().stage, "error");

  // SHA-256 of "payload".
  pins_[std::string(kSenseVoiceId)]["model.onnx"] = "239f59ed55e737c77147cf55ad0c1b030b6d7ee748a7426952f9b852d5a935e5";
  make_manager();
  ASSERT_TRUE(manager_->download_model_artifacts(kSenseVoiceId));
}

TEST_F(Models, FailuresEndInTheErrorStageWithTheirText) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
    std::string file;  // the file whose GETs are counted
    std::size_t gets;
  };
  const Case cases[] = {
      // No size from the hub: the estimate (230 MiB) gives 3 attempts.
      {"missing large file", [] {}, "model.onnx download failed: HTTP 404 Not Found", "model.onnx", 3},
      // A file under 1 MiB gets 5 attempts.
      {"missing small file",
       [&] {
         make_manager(BundledResources{});
         serve_sensevoice("weights");
       },
       "tokens.json download failed: HTTP 404 Not Found", "tokens.json", 5},
      {"no answer at all",
       [&] {
         base_override_ = "http://127.0.0.1:1";
         make_manager();
       },
       std::string(kNoAnswerFromHub), "model.onnx", 0},
      {"invalid manual proxy",
       [&] {
         base_override_.clear();
         proxy_ = net::ProxyMode::manual("socks5://no-port");
         make_manager();
       },
       "Invalid custom proxy setting: the SOCKS proxy address has no port", "model.onnx", 0},
  };
  for (const auto& c : cases) {
    fs::remove_all(root());
    c.arrange();
    const auto before = hub_.requests("GET", "/" + c.file).size();
    auto r = manager_->download_model_artifacts(kSenseVoiceId);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    EXPECT_EQ(hub_.requests("GET", "/" + c.file).size() - before, c.gets) << c.name;
    DownloadState s = state_->get();
    EXPECT_EQ(s.stage, "error") << c.name;
    EXPECT_EQ(s.last_error, c.error) << c.name;
    // The Chinese edition shows a sentence in Chinese (the program's own, or
    // its fallback for an English one), the raw text beside it.
    const bool own_chinese = c.error == kNoAnswerFromHub;
    EXPECT_EQ(s.message, edition::kChinese && !own_chinese ? std::string(kDownloadFailedFallback) : c.error) << c.name;
    EXPECT_FALSE(s.in_progress);
  }
}

TEST_F(Models, ASlowBodyEndsTheFetchAndKeepsWhatArrived) {
  rt::ManualClock clock;
  clock_ = &clock;
  make_manager();
  serve_sensevoice(bytes(60000, 'l'));
  hub_.stall_after(hub_path("sensevoice-small-quant", "model.onnx"), 20000);
  auto run = start(std::string(kSenseVoiceId));
  ASSERT_TRUE(hub_.wait_stalled(test_support::kHangBound));
  ASSERT_TRUE(wait_for_part("model.onnx", 20000));
  clock.advance(std::chrono::seconds(31));
  hub_.release_stall();
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Download too slow (")) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with(" KB/s), will retry")) << r.error().message;
  EXPECT_GE(fs::file_size(root() / "sensevoice-small.downloading" / "model.onnx.part"), 20000u);
}

TEST_F(Models, CancelRemovesTheStagingDirectory) {
  serve_sensevoice(bytes(100000, 'c'));
  hub_.stall_after(hub_path("sensevoice-small-quant", "model.onnx"), 10000);
  auto run = start(std::string(kSenseVoiceId));
  ASSERT_TRUE(hub_.wait_stalled(test_support::kHangBound));
  ASSERT_TRUE(manager_->request_cancel());
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().interrupt, DownloadInterrupt::Cancelled);
  EXPECT_EQ(state_->get(), (DownloadState{false, std::string(kSenseVoiceId), "idle", 0.0f, std::nullopt, std::nullopt}));
  EXPECT_FALSE(fs::exists(root() / "sensevoice-small.downloading"));
  hub_.release_stall();
}

TEST_F(Models, ASecondStartWaitsAndDoesNotSwallowAPause) {
  serve_sensevoice(bytes(100000, 'd'));
  hub_.stall_after(hub_path("sensevoice-small-quant", "model.onnx"), 20000);
  auto first = start(std::string(kSenseVoiceId));
  ASSERT_TRUE(hub_.wait_stalled(test_support::kHangBound));
  ASSERT_TRUE(wait_for_part("model.onnx", 20000));
  // Started while the first runs, before the pause: the pause stops both.
  auto second = start(std::string(kSenseVoiceId));
  ASSERT_TRUE(events_.wait_for_count("checking", 2));
  ASSERT_TRUE(manager_->request_pause());
  hub_.release_stall();
  for (auto* run : {&first, &second}) {
    auto r = run->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().interrupt, DownloadInterrupt::Paused);
  }
  EXPECT_EQ(state_->get().stage, "paused");
  EXPECT_EQ(hub_.requests("GET", "/model.onnx").size(), 1u);

  // A start after the pause resumes.
  auto third = manager_->download_model_artifacts(kSenseVoiceId);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(state_->get().stage, "completed");
  EXPECT_EQ(hub_.requests("GET", "/model.onnx").back().header("range"), "bytes=20000-");
}

TEST_F(Models, ACutConnectionEndsTheFetchAndTheNextRunResumesThePart) {
  const std::string weights = bytes(90000, 'k');
  serve_sensevoice(weights, "\"k1\"");
  hub_.cut_after(hub_path("sensevoice-small-quant", "model.onnx"), 30000);
  auto cut = manager_->download_model_artifacts(kSenseVoiceId);
  ASSERT_FALSE(cut);
  // A broken body is not retried inside the fetch: the part keeps what came.
  EXPECT_TRUE(cut.error().message.starts_with("Failed to read data while downloading model.onnx: ")) << cut.error().message;
  EXPECT_EQ(state_->get().stage, "error");
  EXPECT_EQ(hub_.requests("GET", "/model.onnx").size(), 1u);
  EXPECT_EQ(fs::file_size(root() / "sensevoice-small.downloading" / "model.onnx.part"), 30000u);

  ASSERT_TRUE(manager_->download_model_artifacts(kSenseVoiceId));
  expect_resumed_from(30000, "\"k1\"", weights);
}

TEST_F(Models, ServerErrorsAreRetriedAndARetryKeepsResuming) {
  const std::string path = hub_path("sensevoice-small-quant", "model.onnx");
  struct Case {
    const char* name;
    bool with_part;  // a part of the same version is on disk
    std::vector<std::string> ranges;
  };
  const Case cases[] = {
      {"fresh", false, {"", "", ""}},
      {"resumed", true, {"bytes=1000-", "bytes=1000-", "bytes=1000-"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(root());
    const std::string weights = bytes(5000, 'e');
    serve_sensevoice(weights, "\"e\"");
    if (c.with_part) {
      mf::write(root() / "sensevoice-small.downloading" / "model.onnx.part", weights.substr(0, 1000));
      mf::write(root() / "sensevoice-small.downloading" / "model.onnx.part.validator", "\"e\"");
    }
    const std::size_t before = hub_.requests("GET", "/model.onnx").size();
    hub_.fail_next(path, 503, 3);  // the size probe, then two GETs
    auto r = manager_->download_model_artifacts(kSenseVoiceId);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    auto gets = hub_.requests("GET", "/model.onnx");
    std::vector<std::string> ranges;
    for (std::size_t i = before; i < gets.size(); ++i) ranges.push_back(gets[i].header("range"));
    EXPECT_EQ(ranges, c.ranges) << c.name;
    EXPECT_EQ(test_support::slurp(root() / "sensevoice-small" / "model.onnx"), weights) << c.name;
    EXPECT_EQ(state_->get().stage, "completed") << c.name;
  }
}

TEST_F(Models, PauseAndCancelReachARequestWhoseAnswerIsSilent) {
  struct Case {
    bool cancel;
    DownloadInterrupt want;
    const char* stage;
  };
  const Case cases[] = {{false, DownloadInterrupt::Paused, "paused"}, {true, DownloadInterrupt::Cancelled, "idle"}};
  const std::string path = hub_path("sensevoice-small-quant", "model.onnx");
  for (const auto& c : cases) {
    fs::remove_all(root());
    serve_sensevoice(bytes(8000, 's'));
    hub_.stall_after(path, 0);  // the head comes, then nothing
    auto run = start(std::string(kSenseVoiceId));
    ASSERT_TRUE(hub_.wait_stalled(test_support::kHangBound));
    ASSERT_TRUE(c.cancel ? manager_->request_cancel() : manager_->request_pause());
    auto r = run.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().interrupt, c.want);
    EXPECT_EQ(state_->get().stage, c.stage);
    hub_.release_stall();
  }
}

// Both the size probe and the file fetch go through the proxy: the one the
// manager is given, or the shared setting when it is given none.
TEST_F(Models, HubRequestsFollowTheProxySetting) {
  net_test::EnvVars env;
  env.clear_proxies();
  for (bool shared : {false, true}) {
    fs::remove_all(root());
    test_support::ConnectProxy proxy;
    std::optional<net_test::ModeScope> mode;
    if (shared) {
      mode.emplace(net_test::network("manual", proxy.url()));
      proxy_ = std::nullopt;
    } else {
      proxy_ = net::ProxyMode::manual(proxy.url());
    }
    make_manager();
    const std::string weights = bytes(3000, 'x');
    serve_sensevoice(weights);
    ASSERT_TRUE(manager_->download_model_artifacts(kSenseVoiceId)) << shared;
    EXPECT_EQ(test_support::slurp(root() / "sensevoice-small" / "model.onnx"), weights);
    const std::string target = hub_.base_url() + hub_path("sensevoice-small-quant", "model.onnx") + " HTTP/1.1";
    auto heads = proxy.request_heads();
    ASSERT_EQ(heads.size(), 2u) << shared;
    EXPECT_TRUE(heads[0].starts_with("HEAD " + target)) << heads[0];
    EXPECT_TRUE(heads[1].starts_with("GET " + target)) << heads[1];
  }
}

// The trusted roots hold for the hub and for an HTTPS proxy on the way.
TEST_F(Models, HubTlsIsVerifiedAgainstTheTrustedRoots) {
  network_ = net_test::test_network();
  net_test::EnvVars env;
  env.clear_proxies();
  HubServer trusted(test_support::TestCa::trusted().loopback_identity());
  HubServer untrusted(test_support::TestCa::untrusted().loopback_identity());
  test_support::ConnectProxy good_proxy(test_support::TestCa::trusted().loopback_identity());
  test_support::ConnectProxy bad_proxy(test_support::TestCa::untrusted().loopback_identity());
  struct Case {
    const char* name;
    HubServer* hub;
    net::ProxyMode mode;
    bool ok;
  };
  const Case cases[] = {
      {"trusted hub", &trusted, net::ProxyMode::none(), true},
      {"untrusted hub", &untrusted, net::ProxyMode::none(), false},
      {"through a trusted https proxy", &trusted, net::ProxyMode::manual(good_proxy.url()), true},
      {"through an untrusted https proxy", &trusted, net::ProxyMode::manual(bad_proxy.url()), false},
  };
  const std::string weights = bytes(2000, 't');
  for (const auto& c : cases) {
    fs::remove_all(root());
    base_override_ = c.hub->base_url();
    proxy_ = c.mode;
    make_manager();
    c.hub->put(hub_path("sensevoice-small-quant", "model.onnx"), File{weights, "\"t\""});
    const std::size_t before = c.hub->requests().size();
    auto r = manager_->download_model_artifacts(kSenseVoiceId);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().message);
    if (!c.ok) {
      EXPECT_EQ(r.error().message, kNoAnswerFromHub) << c.name;
      EXPECT_EQ(c.hub->requests().size(), before) << c.name << ": nothing was asked over an unverified channel";
    }
  }
  EXPECT_EQ(good_proxy.tunnels().size(), 2u) << "the probe and the fetch";
}

TEST_F(Models, ANewDownloadReplacesAnIncompleteModelDirectoryAsAWhole) {
  const fs::path dir = root() / "sensevoice-small";
  mf::write(dir / "leftover.bin", "old");
  serve_sensevoice(bytes(2000, 'n'));
  ASSERT_TRUE(manager_->download_model_artifacts(kSenseVoiceId));
  EXPECT_FALSE(fs::exists(dir / "leftover.bin"));
  EXPECT_TRUE(model_dir_has_required_files(dir, required_files_for_model(kSenseVoiceId)));
  EXPECT_FALSE(fs::exists(root() / "sensevoice-small.old"));
}

// The files are proven where they are staged: a check that fails installs
// nothing, keeps the model in place, and is never taken for ready later.
TEST_F(Models, StagedFilesThatFailTheirChecksNeverReplaceTheModel) {
  const fs::path dir = root() / "sensevoice-small";
  mf::write(dir / "model.onnx", "old weights");  // an older, incomplete model
  const std::string weights = bytes(3000, 'v');
  serve_sensevoice(weights);
  // The carried vocabulary does not match the checksum pinned for it.
  pins_[std::string(kSenseVoiceId)]["tokens.json"] = std::string(64, 'a');
  make_manager();
  const std::string refused(edition::text("文件 tokens.json 与模型发布的校验值不符",
                                            "File tokens.json does not match the model's published checksum"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto r = manager_->download_model_artifacts(kSenseVoiceId);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, refused);
    EXPECT_EQ(state_->get().stage, "error");
    EXPECT_EQ(state_->get().message, verification_failure_message(refused));
    EXPECT_EQ(test_support::slurp(dir / "model.onnx"), "old weights");
    EXPECT_FALSE(fs::exists(dir / "tokens.json"));
    EXPECT_FALSE(manager_->locate_existing_model(kSenseVoiceId));
  }
  // What passed stays staged: once the check can pass, nothing is fetched again.
  EXPECT_EQ(hub_.requests("GET", "/model.onnx").size(), 1u);
  // SHA-256 of the carried ["<unk>"].
  pins_[std::string(kSenseVoiceId)]["tokens.json"] = "64415ccb001901b2ddf5d3129daf0f1c416b4f9e2ba0a2ec788252ebc775cbd0";
  make_manager();
  ASSERT_TRUE(manager_->download_model_artifacts(kSenseVoiceId));
  EXPECT_EQ(test_support::slurp(dir / "model.onnx"), weights);
  EXPECT_EQ(hub_.requests("GET", "/model.onnx").size(), 1u);
  EXPECT_EQ(state_->get().stage, "completed");
}

// A folder whose files are all there but fail their checks (one an earlier
// program left after a failed check) is downloaded again, not called ready.
TEST_F(Models, AnInstalledFolderIsReadyOnlyWhenItPassesItsChecks) {
  const fs::path dir = root() / "sensevoice-small";
  mf::install_sensevoice(dir);
  mf::write(dir / "model.onnx", "damaged");
  serve_sensevoice("payload");
  // SHA-256 of "payload".
  pins_[std::string(kSenseVoiceId)]["model.onnx"] = "239f59ed55e737c77147cf55ad0c1b030b6d7ee748a7426952f9b852d5a935e5";
  make_manager();
  ASSERT_TRUE(manager_->download_model_artifacts(kSenseVoiceId));
  EXPECT_EQ(hub_.requests("GET", "/model.onnx").size(), 1u);
  EXPECT_EQ(test_support::slurp(dir / "model.onnx"), "payload");
  EXPECT_EQ(events_.stages(), (std::vector<std::string>{"checking", "downloading", "verifying", "completed"}));
}

// The swap renames the old folder aside, then the staged one in. A run ended
// at any point of it leaves a usable model: the old one, or the new one.
TEST_F(Models, ASwapEndedAtAnyPointLeavesAWholeModel) {
  struct Case {
    const char* name;
    bool target;  // a folder at the model's place
    bool aside;   // the old folder set aside
    const char* usable;
  };
  const Case cases[] = {
      {"before the old folder moved", true, false, "old"},
      {"between the two renames", false, true, "old"},
      {"before the old folder was removed", true, true, "new"},
  };
  const fs::path dir = root() / "sensevoice-small";
  const fs::path aside = root() / "sensevoice-small.old";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    const std::string at_target = std::string(c.usable) == "new" ? "new" : "old";
    if (c.target) {
      mf::install_sensevoice(dir);
      mf::write(dir / "model.onnx", at_target);
    }
    if (c.aside) {
      mf::install_sensevoice(aside);
      mf::write(aside / "model.onnx", "old");
    }
    // The staged folder of the run, proven but not yet moved in.
    if (!c.target) {
      mf::install_sensevoice(root() / "sensevoice-small.downloading");
      mf::write(root() / "sensevoice-small.downloading" / "model.onnx", "new");
    }
    // The next start puts things right before anything asks for the model.
    manager_->migrate_legacy_dirs_at_startup();
    ASSERT_TRUE(manager_->locate_existing_model(kSenseVoiceId));
    EXPECT_EQ(test_support::slurp(dir / "model.onnx"), c.usable);
    EXPECT_TRUE(manager_->verify_model_files(kSenseVoiceId));
    const auto before = hub_.requests().size();
    ASSERT_TRUE(manager_->download_model_artifacts(kSenseVoiceId));
    EXPECT_EQ(hub_.requests().size(), before);
  }
}

// Removing the partial files of a download is judged where they are removed:
// while a download runs they are its own and stay.
TEST_F(Models, PartialFilesAreRemovedOnlyWhenNoDownloadOwnsThem) {
  serve_sensevoice(bytes(100000, 'p'));
  hub_.stall_after(hub_path("sensevoice-small-quant", "model.onnx"), 10000);
  auto run = start(std::string(kSenseVoiceId));
  ASSERT_TRUE(hub_.wait_stalled(test_support::kHangBound));
  ASSERT_TRUE(wait_for_part("model.onnx", 10000));
  const fs::path part = root() / "sensevoice-small.downloading" / "model.onnx.part";
  EXPECT_FALSE(manager_->discard_partial_download(kSenseVoiceId));
  EXPECT_TRUE(fs::exists(part));
  EXPECT_EQ(state_->get().stage, "downloading");

  ASSERT_TRUE(manager_->request_pause());
  hub_.release_stall();
  auto r = run.get();
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().interrupt, DownloadInterrupt::Paused);
  EXPECT_TRUE(fs::exists(part));
  // A start that has announced itself owns them too, though it does not yet run.
  manager_->set_download_state(kSenseVoiceId, "pending", 0.0f, std::nullopt, std::nullopt, true);
  EXPECT_FALSE(manager_->discard_partial_download(kSenseVoiceId));
  EXPECT_TRUE(fs::exists(part));
  manager_->set_download_state(kSenseVoiceId, "paused", 10.0f, std::nullopt, std::nullopt, false);
  EXPECT_TRUE(manager_->discard_partial_download(kSenseVoiceId));
  EXPECT_FALSE(fs::exists(root() / "sensevoice-small.downloading"));
  EXPECT_EQ(state_->get(), (DownloadState{false, std::string(kSenseVoiceId), "idle", 0.0f, std::nullopt, std::nullopt}));
}

TEST_F(Models, AWeekOldStagingDirectoryIsNotResumed) {
  const std::string weights = bytes(3000, 'o');
  serve_sensevoice(weights, "\"o\"");
  const fs::path staging = root() / "sensevoice-small.downloading";
  mf::write(staging / "model.onnx.part", weights.substr(0, 1000));
  mf::write(staging / "model.onnx.part.validator", "\"o\"");
  fs::last_write_time(staging, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  ASSERT_TRUE(manager_->download_model_artifacts(kSenseVoiceId));
  auto gets = hub_.requests("GET", "/model.onnx");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_TRUE(gets[0].header("range").empty());
}

TEST_F(Models, IdsThatLeaveTheModelsRootAreRefused) {
  mf::install_sensevoice(dir_.path() / "outside");
  mf::write(dir_.path() / "keep.txt", "x");
  for (const std::string& id :
       std::vector<std::string>{"../outside", "..", ".", "", "a/b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_safe_model_id(id)) << id;
    EXPECT_FALSE(manager_->locate_existing_model(id)) << id;
    EXPECT_FALSE(manager_->delete_model(id)) << id;
    EXPECT_FALSE(manager_->download_model_artifacts(id)) << id;
  }
  EXPECT_TRUE(fs::exists(dir_.path() / "outside" / "model.onnx"));
  EXPECT_TRUE(fs::exists(dir_.path() / "keep.txt"));
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_TRUE(is_safe_model_id("my-model.v2"));
}

TEST_F(Models, DeleteRefusesWhileDownloadingAndOtherwiseClearsEverything) {
  mf::install_sensevoice(root() / "sensevoice-small");
  mf::write(root() / "sensevoice-small.downloading" / "x.part", "x");
  manager_->set_download_state(kSenseVoiceId, "downloading", 10.0f, std::nullopt, std::nullopt, true);
  auto busy = manager_->delete_model(kSenseVoiceId);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), edition::text("模型正在下载，请先暂停或取消", "Download is in progress. Pause or cancel it first"));
  EXPECT_TRUE(fs::exists(root() / "sensevoice-small"));

  manager_->set_download_state(kSenseVoiceId, "paused", 10.0f, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(manager_->delete_model(kSenseVoiceId));
  EXPECT_FALSE(fs::exists(root() / "sensevoice-small"));
  EXPECT_FALSE(fs::exists(root() / "sensevoice-small.downloading"));
  EXPECT_EQ(state_->get().stage, "idle");
  ASSERT_TRUE(manager_->delete_model(kParakeetV2Id));  // not installed: fine
}

}  // namespace
