// What a tool may hand the model of a file: the key folders and secret
// stores refused whatever link leads there, the program's configuration
// files only masked, no link followed inside the memory and skills trees,
// and each of these checked again on the file the open reached.
#include "agent/read_policy.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>

#include "support/bind_mount.hpp"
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

// A variable set for one scope, then put back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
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

// The stores the README's categories promise, each where its tool keeps it
// (and where the XDG folders or its own variable move it); the files beside
// them read as they are.
TEST_F(ReadPolicy, EverySecretStoreOfTheReadmesCategoriesIsRefused) {
  const fs::path root = test_support::sandbox_root();
  const fs::path config_home = root / "config", data_home = root / "data", runtime = root / "runtime";
  ScopedEnv cargo("CARGO_HOME", (outside / "cargo").string());
  ScopedEnv gradle("GRADLE_USER_HOME", (outside / "gradle").string());
  ScopedEnv registry("REGISTRY_AUTH_FILE", (outside / "registry-auth.json").string());
  ScopedEnv history("HISTFILE", (outside / "histfile").string());
  ScopedEnv python("PYTHON_HISTORY", (outside / "python-history").string());
  ScopedEnv s3cmd("S3CMD_CONFIG", (outside / "s3cmd.cfg").string());
  ScopedEnv oci("OCI_CLI_CONFIG_FILE", (outside / "oci-config").string());
  ScopedEnv terraform("TF_CLI_CONFIG_FILE", (outside / "terraform.rc").string());
  const struct {
    const char* store;
    fs::path path;
  } stores[] = {
      {"container registries", home / ".config" / "containers" / "auth.json"},
      {"container registries", config_home / "containers" / "auth.json"},
      {"container registries", runtime / "containers" / "auth.json"},
      {"container registries", outside / "registry-auth.json"},
      {"cloud tools", home / ".s3cfg"},
      {"cloud tools", home / ".boto"},
      {"cloud tools", home / ".config" / "rclone" / "rclone.conf"},
      {"cloud tools", config_home / "rclone" / "rclone.conf"},
      {"cloud tools", home / ".terraform.d" / "credentials.tfrc.json"},
      {"cloud tools", home / ".terraformrc"},
      {"cloud tools", outside / "terraform.rc"},
      {"cloud tools", outside / "s3cmd.cfg"},
      {"cloud tools", outside / "oci-config"},
      {"cloud tools", home / ".oci" / "oci_api_key.pem"},
      {"cloud tools", home / ".config" / "doctl" / "config.yaml"},
      {"version control", home / ".git-credentials"},
      {"version control", home / ".config" / "git" / "credentials"},
      {"version control", config_home / "gh" / "hosts.yml"},
      {"package managers", home / ".npmrc"},
      {"package managers", home / ".yarnrc.yml"},
      {"package managers", home / ".pypirc"},
      {"package managers", home / ".cargo" / "credentials"},
      {"package managers", home / ".cargo" / "credentials.toml"},
      {"package managers", outside / "cargo" / "credentials.toml"},
      {"package managers", home / ".gem" / "credentials"},
      {"package managers", home / ".local" / "share" / "gem" / "credentials"},
      {"package managers", data_home / "gem" / "credentials"},
      {"package managers", home / ".m2" / "settings.xml"},
      {"package managers", home / ".m2" / "settings-security.xml"},
      {"package managers", home / ".gradle" / "gradle.properties"},
      {"package managers", outside / "gradle" / "gradle.properties"},
      {"mail clients", home / ".thunderbird" / "abc.default" / "logins.json"},
      {"histories", home / ".bash_history"},
      {"histories", home / ".zsh_history"},
      {"histories", home / ".local" / "share" / "fish" / "fish_history"},
      {"histories", data_home / "fish" / "fish_history"},
      {"histories", home / ".python_history"},
      {"histories", home / ".psql_history"},
      {"histories", home / ".mysql_history"},
      {"histories", outside / "histfile"},
      {"histories", outside / "python-history"},
  };
  const fs::path beside[] = {
      home / ".config" / "containers" / "registries.conf", home / ".cargo" / "config.toml",
      home / ".m2" / "repository" / "a.pom", home / ".gradle" / "caches" / "a.bin",
      home / ".config" / "git" / "config", home / ".config" / "gh" / "config.yml",
      home / ".local" / "share" / "fish" / "fish_variables",
  };
  for (const auto& [store, path] : stores) put(path, "secret");
  for (const auto& path : beside) put(path, "plain");
  for (const auto& [store, path] : stores) {
    SCOPED_TRACE(std::string(store) + ": " + path.string());
    EXPECT_EQ(policy::place_of(path, data), Place::Protected);
    EXPECT_EQ(refused(path, {std::nullopt, true, true}).refusal, policy::kProtectedText);
    EXPECT_EQ(policy::open(path, data).error().refusal, policy::kProtectedText);
  }
  for (const auto& path : beside) {
    auto read = policy::read(path, data);
    ASSERT_TRUE(read) << path;
    EXPECT_EQ(read->bytes, "plain");
  }
  for (const auto& [store, path] : stores) fs::remove(path);
  for (const char* dir : {".config", ".s3cfg", ".boto", ".terraform.d", ".oci", ".cargo", ".gem", ".m2", ".gradle",
                          ".thunderbird", ".local", ".git-credentials", ".npmrc", ".yarnrc.yml", ".pypirc"}) {
    fs::remove_all(home / dir);
  }
  fs::remove_all(data_home / "gem");
}

// Another name of a file is the file: each is judged by its device and inode,
// on the descriptor the read goes through, whichever reader opened it. What
// is told apart says what it is; what cannot be is refused, saying why.
TEST_F(ReadPolicy, AFileIsJudgedByWhatItIsNotByTheNameItWasReachedBy) {
  put(home / ".ssh" / "id_rsa", "ssh-secret");
  put(home / ".git-credentials", "https://me:token@example.org");
  put(data / "config.json", R"({"ai":{"api_key":"sk-live-0123456789abcdef"}})");
  put(data / ".backups" / "config.v2.20260101.backup.json", "{}");
  put(home / "Documents" / "mine.txt", "mine");
  fs::create_directories(data / "memory" / "knowledge");
  fs::create_directories(home / "Documents");
  const struct {
    const char* name;
    fs::path file;       // the file itself
    fs::path other;      // another name of it
    std::string_view refusal;  // empty: a configuration file, read masked
  } cases[] = {
      {"the SSH key in the memory tree", home / ".ssh" / "id_rsa", data / "memory" / "knowledge" / "keys.md",
       policy::kHardLinkedText},
      {"the SSH key elsewhere", home / ".ssh" / "id_rsa", home / "Documents" / "keys.txt", policy::kHardLinkedText},
      {"git's credentials", home / ".git-credentials", home / "Documents" / "old.txt", policy::kProtectedText},
      {"config.json in the memory tree", data / "config.json", data / "memory" / "knowledge" / "settings.md", {}},
      {"a backup elsewhere", data / ".backups" / "config.v2.20260101.backup.json", home / "Documents" / "b.json", {}},
      {"a plain file of two names", home / "Documents" / "mine.txt", home / "Documents" / "also-mine.txt",
       policy::kHardLinkedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_hard_link(c.file, c.other);
    ASSERT_NE(policy::place_of(c.other, data), Place::Protected) << "the name says nothing";
    int fd = ::open(c.other.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto judged = policy::judge(fd, data);
    ::close(fd);
    if (c.refusal.empty()) {
      EXPECT_EQ(judged, Place::ConfigFile);
      auto read = policy::read(c.other, data, {std::nullopt, true, true});
      ASSERT_TRUE(read);
      EXPECT_EQ(read->place, Place::ConfigFile) << "read only to be masked";
      EXPECT_EQ(refused(c.other).refusal, policy::kConfigFileText);
      EXPECT_EQ(policy::open(c.other, data).error().refusal, policy::kConfigFileText);
    } else {
      ASSERT_FALSE(judged);
      EXPECT_EQ(judged.error().refusal, c.refusal);
      EXPECT_EQ(refused(c.other, {std::nullopt, true, true}).refusal, c.refusal);
      EXPECT_EQ(policy::open(c.other, data).error().refusal, c.refusal);
    }
    fs::remove(c.other);
  }
  // With one name again, the same files read as before.
  auto mine = policy::read(home / "Documents" / "mine.txt", data);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->bytes, "mine");
  auto config = policy::read(data / "config.json", data, {std::nullopt, true, true});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->place, Place::ConfigFile);
  fs::remove_all(home / "Documents");
  fs::remove(home / ".git-credentials");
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
    auto move_away = [&](const fs::path&) {
      if (swapped) return;
      swapped = true;
      fs::rename(swap.folder, swap.to);
      fs::create_directory_symlink(swap.to, swap.folder);
    };
    auto read = policy::read(swap.path, data, {.race = move_away});
    ASSERT_TRUE(swapped);
    EXPECT_FALSE(read) << "read: " << read->bytes;
    fs::remove(swap.folder);
    fs::rename(swap.to, swap.folder);
  }
}

// A key folder, a folder inside one, or a key file bind-mounted at another
// name, inside the memory tree or elsewhere, is what it is: every reader
// refuses what it reaches through the mount, also with places worked out
// before the mount was made, and the folder itself is refused.
TEST_F(ReadPolicy, AKeyFolderOrFileMountedAtAnotherNameIsStillWhatItIs) {
  put(home / ".ssh" / "id_rsa", "ssh-secret");
  put(home / ".gnupg" / "private-keys-v1.d" / "a.key", "gpg-secret");
  put(home / ".netrc", "machine example.org password netrc-secret");
  fs::create_directories(data / "memory" / "knowledge");
  const auto earlier = policy::Protected::take(data);
  const struct {
    const char* name;
    fs::path source;  // mounted ...
    fs::path target;  // ... here
    fs::path read;    // and read by this name
  } cases[] = {
      {"the SSH folder in the memory tree", home / ".ssh", data / "memory" / "knowledge" / "keys",
       data / "memory" / "knowledge" / "keys" / "id_rsa"},
      {"the SSH folder in the home", home / ".ssh", home / "notes" / "keys", home / "notes" / "keys" / "id_rsa"},
      {"a folder inside the GnuPG folder", home / ".gnupg" / "private-keys-v1.d", data / "memory" / "gpg",
       data / "memory" / "gpg" / "a.key"},
      {"the SSH key over a note", home / ".ssh" / "id_rsa", data / "memory" / "knowledge" / "Keys.md",
       data / "memory" / "knowledge" / "Keys.md"},
      {"~/.netrc over a note", home / ".netrc", data / "memory" / "Netrc.md", data / "memory" / "Netrc.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::BindMount mount(c.source, c.target);
    if (!mount) GTEST_SKIP() << mount.why_not();
    ASSERT_NE(policy::place_of(c.read, data), Place::Protected) << "the name says nothing";
    EXPECT_EQ(refused(c.read, {std::nullopt, true, true}).refusal, policy::kProtectedText);
    EXPECT_EQ(policy::open(c.read, data).error().refusal, policy::kProtectedText);
    auto early_read = earlier->read(c.read);
    ASSERT_FALSE(early_read) << "worked out before the mount: " << early_read->bytes;
    EXPECT_EQ(early_read.error().refusal, policy::kProtectedText) << "worked out before the mount";
    EXPECT_FALSE(earlier->current()) << "a mount since";
    int fd = ::open(c.read.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto judged = policy::judge(fd, data);
    ::close(fd);
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().refusal, policy::kProtectedText);
    // Read as the prompt reads its notes: the folder judged once, the file
    // through it; a mounted folder is refused as a folder.
    if (c.read.lexically_relative(data).begin()->string() != "memory") continue;
    auto folder = policy::Protected::take(data)->open_folder(c.read.parent_path());
    if (c.read.parent_path() == c.target || c.source.filename() == "private-keys-v1.d") {
      ASSERT_FALSE(folder);
      EXPECT_EQ(folder.error().refusal, policy::kProtectedText);
    } else {
      ASSERT_TRUE(folder);
      auto file = folder->read(c.read.filename().string());
      ASSERT_FALSE(file) << file->contents.bytes;
      EXPECT_EQ(file.error().refusal, policy::kProtectedText);
    }
  }
  // Unmounted, the note is an empty file of the user's again.
  put(data / "memory" / "knowledge" / "Plain.md", "plain");
  auto plain = policy::Protected::take(data)->open_folder(data / "memory" / "knowledge");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->read("Plain.md"));
  EXPECT_EQ(plain->read("Plain.md")->contents.bytes, "plain");
}

// The places a service keeps serve its next runs while what they name stays
// as it was, and are worked out again once a variable of the table, a folder
// on the way to a place or the mounts change; the new ones then protect what
// the change named.
TEST_F(ReadPolicy, KeptPlacesAreWorkedOutAgainOnlyWhenWhatTheyNameChanges) {
  fs::create_directories(home / "Documents");
  fs::create_directories(data / "memory");
  // Folders last changed long ago, as a user's are: their times tell every later change.
  const auto settle = [&] {
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const fs::path root = test_support::sandbox_root();
    fs::last_write_time(root, long_ago);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && !it->is_symlink()) fs::last_write_time(it->path(), long_ago);
    }
  };
  // What the machine's own variables name changes as it likes: none of them
  // here but the test's home and folders.
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
  for (auto name : policy::variables()) {
    if (!name.starts_with("HOME") && !name.starts_with("XDG_")) {
      cleared.push_back(std::make_unique<ScopedEnv>(std::string(name), std::nullopt));
    }
  }
  settle();
  policy::Keeper keeper;
  const auto first = keeper.get(data);
  EXPECT_TRUE(first->current());
  EXPECT_EQ(keeper.get(data), first) << "nothing changed";
  const struct {
    const char* change;
    std::function<void()> make;
    fs::path now_protected;  // read after the change: refused by the new places
  } changes[] = {
      {"a variable of the table", [&] { ::setenv("PYTHON_HISTORY", (outside / "py-history").c_str(), 1); },
       outside / "py-history"},
      {"a key folder made", [&] { fs::create_directories(home / ".aws"); }, home / ".aws" / "credentials"},
      {"a key folder swapped for a link",
       [&] {
         fs::create_directories(outside / "x" / "ssh");
         fs::remove_all(home / ".ssh");
         fs::create_directory_symlink(outside / "x" / "ssh", home / ".ssh");
       },
       outside / "x" / "ssh" / "id_rsa"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.change);
    settle();
    const auto before = keeper.get(data);
    ASSERT_TRUE(before->current());
    c.make();
    put(c.now_protected, "secret");
    EXPECT_FALSE(before->current());
    const auto after = keeper.get(data);
    EXPECT_NE(after, before);
    EXPECT_EQ(after->read(c.now_protected).error().refusal, policy::kProtectedText);
  }
  fs::remove(home / ".ssh");
  fs::remove_all(home / ".aws");
  // A mount anywhere is a change too.
  settle();
  const auto before = keeper.get(data);
  ASSERT_TRUE(before->current());
  {
    test_support::BindMount mount(home / "Documents", outside / "x");
    if (!mount) GTEST_SKIP() << mount.why_not();
    EXPECT_FALSE(before->current());
  }
  EXPECT_NE(keeper.get(data), before);
}

}  // namespace
