#pragma once
// The account tests' world: the account and analytics services on loopback,
// a fresh configuration directory with config.json, the application state, an
// in-memory secret store and a shell that records events.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "account/account_settings.hpp"
#include "account/membership_commands.hpp"
#include "account/pending_sign_ins.hpp"
#include "account/secure_storage.hpp"
#include "base/logging.hpp"
#include "config/dir.hpp"
#include "config/store/app_state.hpp"
#include "config/store/migration.hpp"
#include "config/store/read_state.hpp"
#include "platform/fake/secret_store.hpp"
#include "platform/fake/shell.hpp"
#include "rt/task.hpp"
#include "support/http_server.hpp"
#include "support/wait.hpp"

// The key tests sign analytics events with.
inline constexpr std::string_view kTestSigningKey = "test-signing-key-20b!";

class AccountTest : public ::testing::Test {
 protected:
  AccountTest()
      : account_(account_settings::Settings{api_.base_url(), "https://web.test/auth/login", analytics_.base_url(),
                                            std::string(kTestSigningKey)}) {}

  void SetUp() override {
    auto dir = config::get_config_dir();
    ASSERT_TRUE(dir) << dir.error();
    std::filesystem::remove_all(*dir);
    dir_ = *config::get_config_dir();
    config::load_config_at_startup(state_, nullptr);
  }

  void TearDown() override { settle(); }

  // Waits for the background links, revokes and events (jobs of the shell's
  // runtime), and for the tasks they start in turn.
  void settle() {
    while (rt::live_tasks() > 0) rt::shutdown();
    ASSERT_TRUE(shell_.runtime().wait_idle(test_support::kHangBound));
  }

  void sign_in(std::string token = "tok") {
    state_.session_token->set(std::move(token));
    store_->set_item(state_.session_token->get());
  }

  // The last request for `path`, waiting for it to arrive.
  test_support::RecordedRequest wait_request(test_support::HttpServer& server, const std::string& path,
                                             std::size_t count = 1) {
    EXPECT_TRUE(test_support::wait_until([&] { return server.requests(path).size() >= count; })) << path;
    auto seen = server.requests(path);
    return seen.empty() ? test_support::RecordedRequest{} : seen.back();
  }

  test_support::HttpServer api_;
  test_support::HttpServer analytics_;
  // The addresses the tests' requests go to: the loopback services.
  account_settings::Account account_;
  std::filesystem::path dir_;
  config::AppState state_ = config::AppState::create();
  std::shared_ptr<platform::fake::MemorySecretStore> store_ = std::make_shared<platform::fake::MemorySecretStore>();
  secure_storage::TokenStore tokens_{store_};
  pending_sign_ins::PendingSignIns pending_;
  platform::fake::FakeShell shell_;
};
