// The private tree every test binary (and the desktop benchmark) works in.
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace test_support {

namespace {
std::filesystem::path make_root() {
  std::string pattern = (std::filesystem::temp_directory_path() / "plinva-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  return made;
}
}  // namespace

const std::filesystem::path& sandbox_root() {
  static const std::filesystem::path root = make_root();
  return root;
}

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  path_ = sandbox_root() / "tmp" / std::to_string(counter++);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void empty_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(entry.path(), ec);
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* was = std::getenv(name_.c_str())) before_ = was;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (before_) {
    ::setenv(name_.c_str(), before_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace test_support
