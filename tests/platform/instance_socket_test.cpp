#include "platform/instance_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "support/temp_dir.hpp"

namespace platform::instance_socket {
namespace {

using namespace std::chrono_literals;

// What the listeners serve their connections on.
rt::Runtime& runtime() {
  static rt::SystemClock clock;
  static rt::Runtime served(clock);
  return served;
}

// Collects the launches a listener receives.
struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Launch> launches;

  Listener::Handler handler() {
    return [this](Launch launch) {
      std::lock_guard lock(mutex);
      launches.push_back(std::move(launch));
      changed.notify_all();
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return launches.size();
  }
};

std::unique_ptr<Listener> listen_at(const std::filesystem::path& path, Inbox& inbox) {
  auto claimed = claim(path, Launch{{"plinva"}, "/"}, inbox.handler(), runtime());
  EXPECT_TRUE(claimed.has_value()) << claimed.error();
  if (!claimed || !std::holds_alternative<std::unique_ptr<Listener>>(*claimed)) return nullptr;
  return std::move(std::get<std::unique_ptr<Listener>>(*claimed));
}

// A client socket connected to `path`, or -1.
int connected_client(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Hands `launch` over as a later launch does; the listener's inbox has it.
void expect_forwarded(const std::filesystem::path& path, const Launch& launch, Inbox& inbox) {
  Inbox unused;
  auto claimed = claim(path, launch, unused.handler(), runtime());
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_TRUE(std::holds_alternative<Forwarded>(*claimed));
  // The answer comes after the handler: no waiting needed here.
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox.launches[0], launch);
  EXPECT_EQ(unused.size(), 0u);
}

// Sends raw bytes as a client would, then returns what came back.
std::string raw_exchange(const std::filesystem::path& path, const std::string& bytes) {
  int fd = connected_client(path);
  if (fd < 0) return "<connect failed>";
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[64];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

TEST(InstanceSocketWire, RequestsRoundTripExactly) {
  const std::vector<Launch> cases = {
      {{"plinva"}, "/home/u"},
      {{"plinva", "--autostart"}, ""},
      {{"plinva", "plinva://auth/callback?code=a&b=c", "two words", "", "\"quoted\"\n"}, "/tmp"},
      {{"plinva", "朗笺 ✓", "line\u2028sep"}, "/路径"},
      {{}, "/"},
  };
  for (const auto& launch : cases) {
    auto text = encode_request(launch);
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one request is one line";
    auto back = decode_request(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, launch);
  }
}

TEST(InstanceSocketWire, RepeatedAndUnknownMembersReadAsAnObjectWould) {
  auto launch = decode_request(R"({"x":{"args":[1]},"args":["old"],"cwd":"/a","args":["p","q"],"cwd":"/b"})");
  ASSERT_TRUE(launch.has_value()) << launch.error();
  EXPECT_EQ(*launch, (Launch{{"p", "q"}, "/b"}));
}

TEST(InstanceSocketWire, ArgumentsThatAreNotUtf8StillMakeAValidRequest) {
  Launch launch{{"plinva", std::string("bad\xff\xfe")}, "/"};
  auto back = decode_request(encode_request(launch));
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_EQ(back->args.size(), 2u);
  EXPECT_EQ(back->args[1].rfind("bad", 0), 0u);
}

TEST(InstanceSocketWire, RefusesMalformedRequests) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "Invalid launch request"},
      {"[1,2]", "not an object"},
      {R"({"cwd":"/"})", "\"args\" must be an array"},
      {R"({"args":"plinva"})", "\"args\" must be an array"},
      {R"({"args":["plinva", 3]})", "every argument must be a string"},
      {R"({"args":[],"cwd":7})", "\"cwd\" must be a string"},
      {R"({"args":[["plinva"]]})", "every argument must be a string"},
      {R"({"args":["a"],"args":{}})", "\"args\" must be an array"},
      {R"({"args":[]} x)", "parse error"},
      {R"({"args":[)" + std::string(60000, '[') , "recursion limit exceeded at line 1 column 135"},
      {R"({"args":[")" + std::string(kMaxRequestBytes, 'a') + "\"]}", "too large"},
  };
  for (const auto& [line, message] : cases) {
    auto result = decode_request(line);
    ASSERT_FALSE(result.has_value()) << line.substr(0, 60);
    EXPECT_NE(result.error().find(message), std::string::npos) << line.substr(0, 60) << " -> " << result.error();
  }
}

TEST(InstanceSocketPath, LivesInTheRuntimeDirectory) {
  auto path = default_socket_path(default_socket_name());
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(path->parent_path(), std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")));
  EXPECT_EQ(path->filename(), default_socket_name());
}

TEST(InstanceSocket, SecondLaunchForwardsItsArgumentsInOrder) {
  test_support::TempDir dir;
  const auto path = dir / "app.sock";
  Inbox inbox;
  auto listener = listen_at(path, inbox);
  ASSERT_NE(listener, nullptr);

  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the socket is owner-only";

  expect_forwarded(path, Launch{{"plinva", "plinva://auth/callback?x=1", "--autostart"}, "/work"}, inbox);
}

TEST(InstanceSocket, SlowClientsHoldUpNoOtherLaunch) {
  test_support::TempDir dir;
  const auto path = dir / "app.sock";
  Inbox inbox;
  auto listener = listen_at(path, inbox);
  ASSERT_NE(listener, nullptr);
  // Clients that send only part of a request: served one after another, they
  // would take longer than a launch waits.
  std::vector<int> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(connected_client(path));
    ASSERT_GE(slow.back(), 0);
    (void)::send(slow.back(), "{\"args\"", 7, MSG_NOSIGNAL);
  }
  expect_forwarded(path, Launch{{"plinva", "--second"}, "/"}, inbox);
  for (int fd : slow) ::close(fd);
}

TEST(InstanceSocket, ReplacesAStaleSocketLeftByACrash) {
  test_support::TempDir dir;
  const auto path = dir / "app.sock";
  {
    // A bound socket whose process is gone: the node stays, nobody listens.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(forward(path, Launch{{"plinva"}, "/"}).value_or(true), false);

  Inbox inbox;
  auto listener = listen_at(path, inbox);
  ASSERT_NE(listener, nullptr);
  EXPECT_EQ(forward(path, Launch{{"plinva", "again"}, "/"}).value_or(false), true);
  EXPECT_EQ(inbox.size(), 1u);
}

TEST(InstanceSocket, RefusesToReplaceSomethingThatIsNotASocket) {
  test_support::TempDir dir;
  const auto path = dir / "app.sock";
  std::ofstream(path) << "keep me";
  Inbox inbox;
  auto claimed = claim(path, Launch{{"plinva"}, "/"}, inbox.handler(), runtime());
  ASSERT_FALSE(claimed.has_value());
  EXPECT_NE(claimed.error().find("is not a socket"), std::string::npos) << claimed.error();
  EXPECT_EQ(test_support::slurp(path), "keep me");
}

TEST(InstanceSocket, ListenerRemovesItsSocketWhenItStops) {
  test_support::TempDir dir;
  const auto path = dir / "app.sock";
  Inbox inbox;
  auto listener = listen_at(path, inbox);
  ASSERT_NE(listener, nullptr);
  listener.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(forward(path, Launch{{"plinva"}, "/"}).value_or(true), false);
}

TEST(InstanceSocket, BadRequestsAreDroppedAndTheListenerKeepsServing) {
  test_support::TempDir dir;
  const auto path = dir / "app.sock";
  Inbox inbox;
  auto listener = listen_at(path, inbox);
  ASSERT_NE(listener, nullptr);

  EXPECT_EQ(raw_exchange(path, "{broken\n"), "");
  EXPECT_EQ(raw_exchange(path, std::string(kMaxRequestBytes + 4096, 'a')), "");
  EXPECT_EQ(raw_exchange(path, "no newline then close"), "");
  EXPECT_EQ(inbox.size(), 0u);

  EXPECT_EQ(raw_exchange(path, encode_request(Launch{{"plinva", "ok"}, "/"}) + "\n"), "ok\n");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox.launches[0].args.back(), "ok");
}

TEST(InstanceSocket, SimultaneousLaunchesElectExactlyOneListener) {
  test_support::TempDir dir;
  const auto path = dir / "app.sock";
  constexpr int kLaunches = 6;
  Inbox inbox;
  std::mutex mutex;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::atomic<int> forwarded{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kLaunches; ++i) {
    threads.emplace_back([&, i] {
      auto claimed = claim(path, Launch{{"plinva", std::to_string(i)}, "/"}, inbox.handler(), runtime());
      if (!claimed) {
        ++failed;
      } else if (std::holds_alternative<Forwarded>(*claimed)) {
        ++forwarded;
      } else {
        std::lock_guard lock(mutex);
        listeners.push_back(std::move(std::get<std::unique_ptr<Listener>>(*claimed)));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(listeners.size(), 1u);
  EXPECT_EQ(forwarded.load(), kLaunches - 1);
  EXPECT_EQ(inbox.size(), static_cast<std::size_t>(kLaunches - 1));
}

TEST(InstanceSocket, PathTooLongForAUnixSocketIsAClearError) {
  std::filesystem::path path = std::filesystem::path("/tmp") / std::string(200, 'x') / "app.sock";
  auto result = forward(path, Launch{{"plinva"}, "/"});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("too long"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace platform::instance_socket
