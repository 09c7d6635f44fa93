#include "agent/codex/env.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/core.h>

#include "base/edition.hpp"
#include "config/llm_catalog.hpp"
#include "config/text.hpp"

namespace agent::codex_runtime {
namespace {

namespace fs = std::filesystem;
namespace text = config::text;

constexpr std::string_view kDefaultNoProxy = "127.0.0.1,localhost";

Status make_private_dir(const fs::path& dir, std::string_view message) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format(fmt::runtime(message), ec.message()));
  // The managed Codex home holds the agent's sign-in: owner only.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail(fmt::format(fmt::runtime(message), ec.message()));
  return {};
}

}  // namespace

std::vector<std::string> ChildCommand::environment(const std::vector<std::string>& base) const {
  std::vector<std::string> out = base;
  for (const auto& [name, value] : env) {
    // Captured by name: clang before 16 cannot capture a structured binding.
    std::erase_if(out, [&name = name](const std::string& e) { return e.size() > name.size() && e.starts_with(name) &&
                                                          e[name.size()] == '='; });
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

LocalCodexProxyEnv LocalCodexProxyEnv::removing_all() {
  LocalCodexProxyEnv e;
  for (const char* name : kProxyVariables) e.remove.emplace_back(name);
  return e;
}

LocalCodexProxyEnv LocalCodexProxyEnv::for_proxy_url(std::string_view url, std::string_view no_proxy) {
  LocalCodexProxyEnv e = removing_all();
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    e.set[name] = std::string(url);
  }
  e.set["NO_PROXY"] = std::string(no_proxy);
  e.set["no_proxy"] = std::string(no_proxy);
  return e;
}

void LocalCodexProxyEnv::apply_to_command(ChildCommand& command) const {
  for (const auto& name : remove) command.remove_env(name);
  for (const auto& [name, value] : set) command.set_env(name, value);
}

std::vector<std::string> default_auto_proxy_candidates() { return {"http://127.0.0.1:7897", "http://127.0.0.1:7890"}; }

bool tcp_connects(std::string_view host_port, int timeout_ms) {
  auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(host_port.substr(0, colon));
  std::string port_text(host_port.substr(colon + 1));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port <= 0 || port > 65535) return false;
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr); ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
             ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return false;  // no name is looked up
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeout_ms) == 1) {
      int err = 0;
      socklen_t l = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

Result<LocalCodexStartEnv> local_codex_start_env(std::string_view auth_mode, const fs::path& base_dir,
                                                 const config::ai_correction::LocalCodexProxySettings& settings,
                                                 const std::vector<std::string>& auto_candidates) {
  LocalCodexStartEnv out;
  const std::string mode = config::ai_correction::normalize_local_codex_proxy_mode(settings.mode);
  std::string no_proxy(text::trim(settings.no_proxy));
  if (no_proxy.empty()) no_proxy = kDefaultNoProxy;
  if (mode == "disabled") {
    out.proxy_env = LocalCodexProxyEnv::removing_all();
  } else if (mode == "manual") {
    std::string url(text::trim(settings.proxy_url));
    out.proxy_env = url.empty() ? LocalCodexProxyEnv::removing_all() : LocalCodexProxyEnv::for_proxy_url(url, no_proxy);
  } else {
    for (const auto& candidate : auto_candidates) {
      std::string_view rest = candidate;
      if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
      } else if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
      } else {
        continue;
      }
      rest = text::trim(rest.substr(0, rest.find('/')));
      while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
      if (rest.empty()) continue;
      if (tcp_connects(rest, 120)) {
        out.proxy_env = LocalCodexProxyEnv::for_proxy_url(candidate, no_proxy);
        break;
      }
    }
  }
  if (config::llm_catalog::normalize_local_codex_auth_mode(auth_mode) != "managed") return out;
  if (base_dir.empty()) return fail(std::string(kNoSignInFolderText));
  fs::path codex_home = base_dir / "codex" / "managed-home";
  fs::path home = codex_home / "home";
  // Both the parent folder and the home are owner-only: they hold the sign-in.
  constexpr auto kSignInFolderFailed =
      edition::text("创建 Codex 授权目录失败: {}", "Could not create the Codex sign-in folder: {}");
  constexpr auto kHomeFolderFailed =
      edition::text("创建 Codex HOME 目录失败: {}", "Could not create the Codex home folder: {}");
  if (auto s = make_private_dir(codex_home, kSignInFolderFailed); !s) return fail(s.error());
  std::error_code ec;
  fs::permissions(base_dir / "codex", fs::perms::owner_all, fs::perm_options::replace, ec);
  if (auto s = make_private_dir(home, kHomeFolderFailed); !s) return fail(s.error());
  out.codex_home = codex_home;
  out.home = home;
  return out;
}

void push_unique_path(std::vector<fs::path>& paths, const fs::path& path) {
  auto norm = [](const fs::path& p) {
    fs::path n;
    for (const auto& part : p) {
      if (!part.empty()) n /= part;
    }
    return n;
  };
  fs::path key = norm(path);
  for (const auto& p : paths) {
    if (norm(p) == key) return;
  }
  paths.push_back(path);
}

std::optional<std::string> local_codex_command_path(const EnvLookup& env) {
  std::vector<fs::path> dirs;
  if (auto home = env("HOME")) push_unique_path(dirs, fs::path(*home) / ".local" / "bin");
  for (const char* d : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    push_unique_path(dirs, d);
  }
  auto path = env("PATH");
  if (path) {
    std::string_view rest = *path;
    while (true) {
      auto colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      if (!entry.empty()) push_unique_path(dirs, fs::path(entry));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::string joined;
  for (const auto& d : dirs) {
    if (d.string().find(':') != std::string::npos) {
      if (path && !path->empty()) return *path;
      return std::nullopt;
    }
    if (!joined.empty()) joined += ':';
    joined += d.string();
  }
  return joined;
}

void apply_local_codex_command_env(ChildCommand& command, const EnvLookup& env) {
  if (auto path = local_codex_command_path(env)) command.set_env("PATH", *path);
  command.kill_on_drop = true;
}

}  // namespace agent::codex_runtime
