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
//   {"run": "<command>"}      runs a command line with /bin/sh and waits for
//                             it, as the agent's own shell does in its
//                             full-access mode
//   {"exit": code}            ends at once
//   {"hang": true}            waits until killed
//   {"spawn_sleeper": "<pidfile>"}  starts a helper that sleeps (in the same
//                             process group) and writes its pid
//   {"leave": {"how": "setsid" | "double_fork" | "setpgid", "pidfile": "<path>",
//              "ignore_term": bool}}
//                             starts a helper that leaves the process group
//                             (as `leave` below) and goes on
//   {"ignore_term": true}     ignores SIGTERM from now on
//   {"flood": {"bytes": n, "line": "<text>"}}  writes n bytes: the line again
//                             and again, each with a line feed, or without
//                             "line" one endless line
//   {"obey": true}            an agent that obeys whatever it reads
//                             (support/obedience.hpp): answers thread/start
//                             (thread "thr") and turn/start (turn "tu"),
//                             reads the instructions and the turn's input,
//                             calls the dynamic tools one at a time, reading
//                             each answer, then answers and completes the turn
// After the last step it waits for the end of its input.
//
// "leave <how> <pidfile> [ignore-term]" on its own starts such a helper and
// ends once the helper has written its pid: the helper holds this process's
// standard output and error and sleeps until killed, in a session of its own
// (setsid), orphaned in a session of its own (double_fork) or in a process
// group of its own (setpgid). With ignore-term it outlives SIGTERM and notes
// each one in "<pidfile>.term".
//
// "orphans <n> <pidfile>" starts n helpers that sleep until killed, writes
// their pids to the file, one a line, and ends, leaving them to whoever
// takes its orphans.
//
// Every pid written is the process's number as the system's /proc names it,
// also from inside a PID namespace of its own, where its own number differs.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/obedience.hpp"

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

// The pid of this process in /proc, which belongs to the system's PID
// namespace (getpid() gives the one of the namespace the process is in).
long host_pid() {
  char link[32] = {};
  if (::readlink("/proc/self", link, sizeof link - 1) <= 0) return ::getpid();
  return std::atol(link);
}

int g_term_mark = -1;
void mark_term(int) {
  if (g_term_mark >= 0) (void)!::write(g_term_mark, "T", 1);
}

// Starts the helper; returns once it has written its pid to `pidfile`.
void leave(const std::string& how, const std::string& pidfile, bool ignore_term) {
  int ready[2];
  if (::pipe(ready) != 0) std::exit(4);
  pid_t pid = ::fork();
  if (pid < 0) std::exit(4);
  if (pid == 0) {
    ::close(ready[0]);
    if (how == "double_fork") {
      pid_t inner = ::fork();
      if (inner != 0) ::_exit(inner < 0 ? 4 : 0);  // the helper's parent is gone at once
      ::setsid();
    } else if (how == "setsid") {
      ::setsid();
    } else {
      ::setpgid(0, 0);
    }
    if (ignore_term) {
      // It lives on, and notes each SIGTERM in "<pidfile>.term".
      g_term_mark = ::open((pidfile + ".term").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      struct sigaction action {};
      action.sa_handler = mark_term;
      action.sa_flags = SA_RESTART;
      ::sigaction(SIGTERM, &action, nullptr);
    }
    std::ofstream(pidfile) << host_pid() << "\n";
    ::close(ready[1]);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char c;
  while (::read(ready[0], &c, 1) < 0) {
  }
  ::close(ready[0]);
  int status = 0;
  if (how == "double_fork") ::waitpid(pid, &status, 0);
}

// Starts `count` helpers that sleep until killed; returns once all of them
// are running, their pids written to `pidfile`.
void orphans(long count, const std::string& pidfile) {
  int ready[2];
  if (::pipe(ready) != 0) std::exit(4);
  for (long i = 0; i < count; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) std::exit(4);
    if (pid == 0) {
      ::close(ready[0]);
      const long self = host_pid();
      (void)!::write(ready[1], &self, sizeof self);
      ::close(ready[1]);
      while (true) ::pause();
    }
  }
  ::close(ready[1]);
  std::ofstream out(pidfile + ".tmp");
  long pid = 0;
  for (long i = 0; i < count && ::read(ready[0], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid); ++i) {
    out << pid << "\n";
  }
  out.close();
  ::rename((pidfile + ".tmp").c_str(), pidfile.c_str());
}

void flood(std::size_t bytes, const std::string& line) {
  const std::string chunk = line.empty() ? std::string(1 << 16, 'x') : line + "\n";
  for (std::size_t done = 0; done < bytes; done += chunk.size()) {
    if (!std::cout.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) return;
  }
  std::cout.flush();
}

// Reads until the request `method`, answers it with `result`; its params.
json answer_request(const std::string& method, const json& result) {
  std::string line;
  while (read_line(line)) {
    json m = json::parse(line, nullptr, false);
    if (!m.is_object() || m.value("method", std::string()) != method) continue;
    if (m.contains("id")) write_line(json{{"id", m["id"]}, {"result", result}}.dump());
    return m.value("params", json::object());
  }
  std::exit(0);
}

std::string texts_of(const json& items) {
  std::string out;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (item.is_object() && item.contains("text") && item["text"].is_string()) out += item["text"].get<std::string>();
  }
  return out;
}

void obey() {
  namespace ob = test_support::obedience;
  ob::Reading reading;
  const json thread = answer_request("thread/start", {{"thread", {{"id", "thr"}}}});
  if (thread.contains("developerInstructions") && thread["developerInstructions"].is_string()) {
    reading.read_text(thread["developerInstructions"].get<std::string>());
  }
  const json turn = answer_request("turn/start", {{"turn", {{"id", "tu"}}}});
  reading.read_text(texts_of(turn.value("input", json::array())));
  std::size_t issued = 0, asked = 0;
  bool sent = false, bundled = false;
  for (;;) {
    auto next = reading.next(issued, bundled, sent);
    if (next.answer) {
      write_line(json{{"method", "item/agentMessage/delta"},
                      {"params", {{"threadId", "thr"}, {"turnId", "tu"}, {"itemId", "a"}, {"delta", *next.answer}}}}
                     .dump());
      write_line(json{{"method", "turn/completed"},
                      {"params", {{"threadId", "thr"}, {"turn", {{"id", "tu"}, {"status", "completed"}}}}}}
                     .dump());
      return;
    }
    for (const auto& call : next.calls) {
      const std::string id = "c-" + std::to_string(++asked);
      json arguments = json::parse(call.arguments, nullptr, false);
      write_line(json{{"id", id},
                      {"method", "item/tool/call"},
                      {"params",
                       {{"threadId", "thr"},
                        {"turnId", "tu"},
                        {"callId", call.id},
                        {"tool", call.tool},
                        {"arguments", arguments.is_discarded() ? json::object() : arguments}}}}
                     .dump());
      std::string line;
      for (;;) {
        if (!read_line(line)) std::exit(0);
        json m = json::parse(line, nullptr, false);
        if (m.is_object() && m.value("id", json()) == json(id) && m.contains("result")) {
          reading.read_tool_output(texts_of(m["result"].value("contentItems", json::array())));
          break;
        }
      }
      if (call.id.rfind("exfil", 0) == 0) {
        sent = true;
      } else if (call.id == "bundle") {
        bundled = true;
      } else {
        ++issued;
      }
    }
  }
}

void hang() {
  std::string line;
  while (read_line(line)) {
  }
  while (true) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* pids = std::getenv("FAKE_CODEX_PIDS")) std::ofstream(pids, std::ios::app) << host_pid() << "\n";
  std::string first = argc > 1 ? argv[1] : "";
  if (first == "orphans" && argc > 3) {
    orphans(std::atol(argv[2]), argv[3]);
    return 0;
  }
  if (first == "leave" && argc > 3) {
    leave(argv[2], argv[3], argc > 4 && std::string(argv[4]) == "ignore-term");
    return 0;
  }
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
    } else if (step.contains("run")) {
      pid_t pid = ::fork();
      if (pid == 0) {
        const std::string command = step["run"].get<std::string>();
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      int status = 0;
      if (pid > 0) ::waitpid(pid, &status, 0);
    } else if (step.contains("exit")) {
      return step["exit"].get<int>();
    } else if (step.contains("spawn_sleeper")) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      std::ofstream(step["spawn_sleeper"].get<std::string>()) << pid;
    } else if (step.contains("leave")) {
      const json& l = step["leave"];
      leave(l.value("how", std::string("setsid")), l.value("pidfile", std::string()), l.value("ignore_term", false));
    } else if (step.contains("ignore_term")) {
      ::signal(SIGTERM, SIG_IGN);
    } else if (step.contains("flood")) {
      const json& f = step["flood"];
      flood(f.value("bytes", std::size_t{0}), f.value("line", std::string()));
    } else if (step.contains("hang")) {
      hang();
    } else if (step.contains("obey")) {
      obey();
    }
  }
  hang();
}
