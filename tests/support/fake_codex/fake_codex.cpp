// A stand-in for the Codex command-line agent in tests. "--version" and
// "app-server --help" answer at once; "app-server" replays the scenario named
// by FAKE_CODEX_SCENARIO (a JSON array of steps) over stdin/stdout and
// appends every line it reads to FAKE_CODEX_LOG. Every start appends its
// process id to FAKE_CODEX_PIDS, when set, so a test can tell none is left.
//
// Steps:
//   {"expect": "<method>", "result": ..., "error": ..., "no_reply": true}
//       reads lines until a request or notification of that method; answers a
//       request with the result (or the error) under its id
//   {"read": true}            reads one line (the answer to a server request)
//   {"send": <value>}         writes the value as one line
//   {"send_raw": "<text>"}    writes the text as one line
//   {"stderr_bytes": n}       writes n bytes to standard error
//   {"write_file": "<path>", "bytes": n}   makes a file of n bytes
//   {"exit": code}            ends at once
//   {"hang": true}            waits until killed
//   {"spawn_sleeper": "<pidfile>"}  starts a helper that sleeps (in the same
//                             process group) and writes its pid
// After the last step it waits for the end of its input.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

std::ofstream g_log;

bool read_line(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  if (g_log.is_open()) {
    g_log << line << "\n";
    g_log.flush();
  }
  return true;
}

void write_line(const std::string& text) {
  std::cout << text << "\n";
  std::cout.flush();
}

void hang() {
  std::string line;
  while (read_line(line)) {
  }
  while (true) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* pids = std::getenv("FAKE_CODEX_PIDS")) std::ofstream(pids, std::ios::app) << ::getpid() << "\n";
  std::string first = argc > 1 ? argv[1] : "";
  if (first == "--version") {
    const char* v = std::getenv("FAKE_CODEX_VERSION");
    write_line(v ? v : "codex-cli 0.0.0-fake");
    return 0;
  }
  if (first != "app-server") return 2;
  if (argc > 2 && std::string(argv[2]) == "--help") {
    write_line("Usage: codex app-server");
    return 0;
  }
  if (const char* log = std::getenv("FAKE_CODEX_LOG")) g_log.open(log, std::ios::app);
  json steps = json::array();
  if (const char* path = std::getenv("FAKE_CODEX_SCENARIO")) {
    std::ifstream in(path);
    steps = json::parse(in, nullptr, false);
    if (steps.is_discarded()) return 3;
  }
  for (const auto& step : steps) {
    if (step.contains("expect")) {
      std::string method = step["expect"];
      std::string line;
      while (true) {
        if (!read_line(line)) return 0;
        json m = json::parse(line, nullptr, false);
        if (m.is_object() && m.value("method", std::string()) == method) {
          if (m.contains("id") && !step.value("no_reply", false)) {
            json reply = {{"id", m["id"]}};
            if (step.contains("error")) {
              reply["error"] = step["error"];
            } else {
              reply["result"] = step.value("result", json());
            }
            write_line(reply.dump());
          }
          break;
        }
      }
    } else if (step.contains("read")) {
      std::string line;
      if (!read_line(line)) return 0;
    } else if (step.contains("send")) {
      write_line(step["send"].dump());
    } else if (step.contains("send_raw")) {
      write_line(step["send_raw"].get<std::string>());
    } else if (step.contains("stderr_bytes")) {
      std::string junk(step["stderr_bytes"].get<std::size_t>(), 'e');
      std::cerr << junk;
      std::cerr.flush();
    } else if (step.contains("write_file")) {
      std::ofstream f(step["write_file"].get<std::string>(), std::ios::binary);
      f << std::string(step.value("bytes", std::size_t{1}), 'x');
    } else if (step.contains("exit")) {
      return step["exit"].get<int>();
    } else if (step.contains("spawn_sleeper")) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      std::ofstream(step["spawn_sleeper"].get<std::string>()) << pid;
    } else if (step.contains("hang")) {
      hang();
    }
  }
  hang();
}
