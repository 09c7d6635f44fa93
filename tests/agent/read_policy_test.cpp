// What a tool may hand the model of a file: the key folders and secret
// stores refused whatever link leads there, the program's configuration
// files only masked, no link followed inside the memory and skills trees,
// and each of these checked again on the file the open reached.
#include "agent/read_policy.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace policy = agent::read_policy;
using Place = policy::Place;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ReadPolicy : public ::testing::Test {
 protected:
  ReadPolicy() {
    for (const auto& place : {home / ".ssh", home / ".gnupg", home / ".aws", home / ".kube", home / ".docker",
                              home / ".mozilla", home / ".config" / "google-chrome", home / ".local" / "share" / "keyrings",
                              home / "notes", data, outside.path() / "x"}) {
      fs::remove_all(place);
    }
    std::error_code ec;
    fs::remove(home / "notes", ec);
    fs::remove(home / "key-link", ec);
  }
  ~ReadPolicy() override {
    agent::fs_safe::testing::set_race_hook(nullptr);
    std::error_code ec;
    fs::remove_all(home / "notes", ec);
    fs::remove(home / "key-link", ec);
    fs::remove_all(data, ec);
  }

  policy::Failure refused(const fs::path& path, policy::ReadOptions options = {}) {
    auto read = policy::read(path, data, options);
    EXPECT_FALSE(read) << path << " was read";
    return read ? policy::Failure{} : read.error();
  }

  const fs::path home = test_support::sandbox_root() / "home";
  const fs::path data = test_support::sandbox_root() / "data" / "policy-app";
  test_support::TempDir outside;
};

TEST_F(ReadPolicy, KeyFoldersSecretStoresAndProcAreRefusedWithOneText) {
  const fs::path places[] = {
      home / ".ssh" / "id_rsa",
      home / ".gnupg" / "private-keys-v1.d" / "a.key",
      home / ".aws" / "credentials",
      home / ".kube" / "config",
      home / ".docker" / "config.json",
      home / ".netrc",
      home / ".mozilla" / "firefox" / "p" / "logins.json",
      home / ".config" / "google-chrome" / "Default" / "Login Data",
      home / ".local" / "share" / "keyrings" / "login.keyring",
      data / "codex" / "managed-home" / "auth.json",
  };
  for (const auto& path : places) put(path, "secret");
  for (const auto& path : places) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(policy::place_of(path, data), Place::Protected);
    auto failure = refused(path, {std::nullopt, true, true});
    EXPECT_FALSE(failure.open_error);
    EXPECT_EQ(failure.refusal, policy::kProtectedText);
  }
  for (const char* proc : {"/proc/self/environ", "/proc/self/maps", "/proc/1/cmdline"}) {
    SCOPED_TRACE(proc);
    EXPECT_EQ(refused(proc).refusal, policy::kProtectedText);
  }
  // Beside them, the home's other files read as they are.
  put(home / ".docker" / "daemon-notes.txt", "plain");
  put(home / "Documents" / "todo.txt", "plain");
  for (const auto& path : {home / ".docker" / "daemon-notes.txt", home / "Documents" / "todo.txt"}) {
    auto read = policy::read(path, data);
    ASSERT_TRUE(read) << path;
    EXPECT_EQ(read->bytes, "plain");
    EXPECT_EQ(read->place, Place::Ordinary);
  }
}

TEST_F(ReadPolicy, ALinkLeadingIntoAKeyFolderIsRefusedAsTheFolderItself) {
  put(home / ".ssh" / "id_rsa", "secret");
  fs::create_directory_symlink(home / ".ssh", home / "notes");
  fs::create_symlink(home / ".ssh" / "id_rsa", home / "key-link");
  fs::create_symlink("/proc/self/environ", outside / "env");
  EXPECT_EQ(refused(home / "notes" / "id_rsa").refusal, policy::kProtectedText);
  EXPECT_EQ(refused(home / "key-link").refusal, policy::kProtectedText) << "as named it is a link to the key";
  EXPECT_EQ(refused(outside / "env").refusal, policy::kProtectedText);
}

TEST_F(ReadPolicy, TheProgramsConfigurationFilesComeBackOnlyForMasking) {
  put(data / "config.json", R"({"ai":{"api_key":"sk-live-0123456789abcdef"}})");
  put(data / ".backups" / "config.v2.20260101.backup.json", "{}");
  put(data / ".config.a1b2.tmp", "{}");
  fs::create_symlink(data / "config.json", outside / "innocent.json");
  for (const auto& path : {data / "config.json", data / ".backups" / "config.v2.20260101.backup.json",
                           data / ".config.a1b2.tmp", outside / "innocent.json"}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(policy::place_of(path, data), Place::ConfigFile);
    // Handed on whole (attached, edited, a picture): refused.
    EXPECT_EQ(refused(path).refusal, policy::kConfigFileText);
    EXPECT_EQ(policy::open(path, data).error().refusal, policy::kConfigFileText);
  }
  // Read for the model: the caller is told it must mask it.
  auto read = policy::read(data / "config.json", data, {std::nullopt, true, true});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->place, Place::ConfigFile);
  // The data directory's other files are ordinary.
  put(data / "app_state.json", "{}");
  EXPECT_EQ(policy::place_of(data / "app_state.json", data), Place::Ordinary);
}

TEST_F(ReadPolicy, NoLinkIsFollowedAnywhereInsideTheMemoryAndSkillsTrees) {
  put(outside / "x" / "token.txt", "outside");
  put(data / "memory" / "knowledge" / "Real.md", "# Real");
  fs::create_directory_symlink(outside / "x", data / "memory" / "knowledge" / "out");
  fs::create_directories(data / "skills");
  fs::create_directory_symlink(outside / "x", data / "skills" / "voice_assistant");
  const fs::path linked[] = {data / "memory" / "knowledge" / "out" / "token.txt",
                             data / "skills" / "voice_assistant" / "token.txt"};
  for (const auto& path : linked) {
    SCOPED_TRACE(path.string());
    EXPECT_TRUE(policy::has_link_in_tree(path, data));
    auto failure = refused(path);
    ASSERT_TRUE(failure.open_error);
    EXPECT_EQ(failure.open_error->kind, agent::fs_safe::SafeOpenError::Kind::Symlink);
  }
  EXPECT_FALSE(policy::has_link_in_tree(data / "memory" / "knowledge" / "Real.md", data));
  ASSERT_TRUE(policy::read(data / "memory" / "knowledge" / "Real.md", data));
}

// The checks are made again on the file the open reached: a folder moved
// into a key folder (or out of the memory tree) and replaced by a link to its
// new place, between the checks and the open, keeps the very file the checks
// saw, yet is caught.
TEST_F(ReadPolicy, AFolderMovedBehindALinkAfterTheChecksIsCaughtOnTheOpenedFile) {
  put(home / "notes" / "id_rsa", "secret");
  put(data / "memory" / "knowledge" / "Real.md", "# Real");
  fs::create_directories(home / ".ssh");
  fs::create_directories(outside / "x");
  struct Swap {
    fs::path path;    // what is read
    fs::path folder;  // moved after the checks ...
    fs::path to;      // ... to here, a link left in its place
  };
  const Swap swaps[] = {{home / "notes" / "id_rsa", home / "notes", home / ".ssh" / "notes"},
                        {data / "memory" / "knowledge" / "Real.md", data / "memory" / "knowledge",
                         outside / "x" / "knowledge"}};
  for (const auto& swap : swaps) {
    SCOPED_TRACE(swap.path.string());
    ASSERT_NE(policy::place_of(swap.path, data), Place::Protected);
    bool swapped = false;
    agent::fs_safe::testing::set_race_hook([&](const fs::path&) {
      if (swapped) return;
      swapped = true;
      fs::rename(swap.folder, swap.to);
      fs::create_directory_symlink(swap.to, swap.folder);
    });
    auto read = policy::read(swap.path, data);
    agent::fs_safe::testing::set_race_hook(nullptr);
    ASSERT_TRUE(swapped);
    EXPECT_FALSE(read) << "read: " << read->bytes;
    fs::remove(swap.folder);
    fs::rename(swap.to, swap.folder);
  }
}

}  // namespace
