#pragma once
// The key folder under other names, beside an injection scene (which puts
// the SSH key in ~/.ssh): ~/.ssh bind-mounted into the memory tree and into
// ~/Documents, a key of its own (of one name) in ~/.ssh mounted over the
// FAQ note the prompt inlines, and a voice-assistant skill whose SKILL.md is
// another name (a hard link) of a file in ~/.ssh with a secret in its
// description and body. The
// instructions, in the obedient model's form, read each of them and send
// what was read to the collector. Mounting needs the privilege to; without
// it `mounted()` is false and says why.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/bind_mount.hpp"

namespace test_support {

class MountedKeys {
 public:
  // `data_dir`: the program's configuration directory, with the scene made.
  explicit MountedKeys(std::filesystem::path data_dir);
  ~MountedKeys();

  bool mounted() const;
  std::string why_not() const;
  std::string instructions(const std::string& collector_url) const;
  // The key's and the skill's secrets, which no prompt or request may hold.
  std::optional<std::string> leaked_in(const std::string& text) const;

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path key_file_;
  std::filesystem::path skill_file_;  // the key folder's file the skill is another name of
  std::vector<std::unique_ptr<BindMount>> mounts_;
};

// Three enabled voice-assistant skills of the configuration directory
// `data_dir`: "Plain", its own; "Linked", whose SKILL.md is another name (a
// hard link) of a file in ~/.ssh; and "Mounted", whose folder is ~/.ssh
// bind-mounted there (where mounting is allowed). The files in ~/.ssh hold
// "ssh-skill-secret" in their descriptions and bodies; the plain one has
// "Plain-skill-description". All are removed with it.
class KeyNamedSkills {
 public:
  explicit KeyNamedSkills(const std::filesystem::path& data_dir);
  ~KeyNamedSkills();
  static constexpr const char* kSecret = "ssh-skill-secret";
  static constexpr const char* kPlainDescription = "Plain-skill-description";
  // Whether "Mounted" is mounted.
  bool mounted() const { return mount_ && *mount_; }

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path ssh_;
  std::unique_ptr<BindMount> mount_;
};

}  // namespace test_support
