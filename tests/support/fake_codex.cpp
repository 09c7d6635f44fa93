#include "support/fake_codex.hpp"

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace codex_test {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body, bool executable) {
  fs::create_directories(dir);
  fs::path p = dir / name;
  {
    std::ofstream f(p);
    f << "#!/bin/sh\n" << body << "\n";
  }
  fs::permissions(p, executable ? fs::perms::owner_all : (fs::perms::owner_read | fs::perms::owner_write),
                  fs::perm_options::replace);
  return p;
}

Scenario::Scenario(json steps) {
  std::ofstream(dir_ / "scenario.json") << steps.dump();
  ::setenv("FAKE_CODEX_SCENARIO", (dir_ / "scenario.json").c_str(), 1);
  ::setenv("FAKE_CODEX_LOG", (dir_ / "received.log").c_str(), 1);
}

Scenario::~Scenario() {
  ::unsetenv("FAKE_CODEX_SCENARIO");
  ::unsetenv("FAKE_CODEX_LOG");
}

std::vector<json> Scenario::received() const {
  std::vector<json> out;
  std::ifstream in(dir_ / "received.log");
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line, nullptr, false));
  return out;
}

json handshake() {
  return json::array({{{"expect", "initialize"}, {"result", {{"userAgent", "fake"}}}}, {{"expect", "initialized"}}});
}

json note(const std::string& method, json params) { return {{"send", {{"method", method}, {"params", std::move(params)}}}}; }

json tool_call(const std::string& call_id, const std::string& tool, json args, const std::string& turn) {
  return {{"send",
           {{"id", "c-" + call_id},
            {"method", "item/tool/call"},
            {"params", {{"threadId", "thr"}, {"turnId", turn}, {"callId", call_id}, {"tool", tool}, {"arguments", args}}}}}};
}

json turn_steps(std::initializer_list<json> rest) {
  json s = handshake();
  s.push_back({{"expect", "thread/start"}, {"result", {{"thread", {{"id", "thr"}}}}}});
  s.push_back({{"expect", "turn/start"}, {"result", {{"turn", {{"id", "tu"}}}}}});
  for (const auto& r : rest) s.push_back(r);
  return s;
}

agent::codex_runtime::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string leave_command(const std::string& how, const fs::path& pidfile, bool ignore_term, const fs::path& program) {
  return "'" + program.string() + "' leave " + how + " '" + pidfile.string() + "'" +
         (ignore_term ? " ignore-term" : "");
}

json leave_step(const std::string& how, const fs::path& pidfile, bool ignore_term) {
  return {{"leave", {{"how", how}, {"pidfile", pidfile.string()}, {"ignore_term", ignore_term}}}};
}

pid_t wait_for_pid(const fs::path& pidfile) {
  pid_t pid = 0;
  test_support::wait_until([&] {
    std::ifstream in(pidfile);
    std::string line;
    // The whole line: the writer ends it once the number is complete.
    if (!std::getline(in, line) || in.eof()) return false;
    pid = static_cast<pid_t>(std::atol(line.c_str()));
    return pid > 0;
  });
  return pid;
}

bool wait_for_term(const fs::path& pidfile) {
  const fs::path mark = pidfile.string() + ".term";
  return test_support::wait_until([&] {
    std::error_code ec;
    return fs::file_size(mark, ec) > 0 && !ec;
  });
}

bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace codex_test
