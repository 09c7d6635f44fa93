// A chat turn from its start to its model request leaving, with a stored
// conversation of 10, 100 and 1,000 messages: the conversation opened, the
// user's message stored, the tools and prompt prepared, the history checked
// and converted, the request sent to a loopback model service. Goal: at most
// twice the floor of the bytes, measured in the same run: the stored file
// read and written synced and renamed, and the request's body written once
// (as the program writes it) and sent. Reported as `ratio` = time / floor,
// against `goal` = 2, so that a turn that grows faster than its bytes shows
// at once; the 10-message turn of the same run is reported beside it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "chat/conversation.hpp"
#include "chat/runner.hpp"
#include "chat/session.hpp"
#include "config/json_writer.hpp"
#include "config/store/app_state.hpp"
#include "platform/fake/shell.hpp"
#include "support/fixed_jitter.hpp"
#include "support/http_server.hpp"
#include "support/loopback.hpp"

namespace {

namespace fs = std::filesystem;
using bench_chat::ms_since;
using Clock = std::chrono::steady_clock;

class Turns {
 public:
  Turns() {
    server_.on("/v1/chat/completions", [this](test_support::HttpExchange& exchange) {
      {
        std::lock_guard lock(mutex_);
        arrived_ = Clock::now();
        body_ = exchange.request().body;
      }
      exchange.send_head(200, {{"Content-Type", "text/event-stream"}});
      exchange.send_event(R"({"choices":[{"index":0,"delta":{"content":"Done."}}]})");
      exchange.send_event(R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2}})");
      exchange.send_event("[DONE]");
    });
    server_.on("/floor", [this](test_support::HttpExchange& exchange) {
      {
        std::lock_guard lock(mutex_);
        floor_arrived_ = Clock::now();
      }
      exchange.respond(200, "{}");
    });
    llm_.provider = "deepseek";
    llm_.model = "deepseek-chat";
    llm_.base_url = server_.base_url() + "/v1";
    llm_.api_key = "sk-bench";
  }
  // The conversation as an earlier turn of the running program left it
  // (`Kept`), or as the program finds it after a start: nothing kept from
  // the turn before, whose conversation is freed here rather than inside
  // the next turn's figure, and the chat page's load done (`Shown`: the page
  // shows the conversation before the user can send) or not (`Unread`).
  enum class Before { Kept, Shown, Unread };
  Status store(std::uint64_t messages, Before before) {
    if (before != Before::Kept) {
      if (auto cleared = chat_.clear(dir_); !cleared) return cleared;
      auto saved = chat::session::save(dir_, bench_chat::conversation(messages));
      // What the page's load leaves behind.
      if (saved && before == Before::Shown) (void)chat_.open_conversation(dir_, nullptr);
      return saved;
    }
    chat::session::Conversation conversation(dir_, bench_chat::conversation(messages), &chat_.kept());
    // What the earlier turn's rounds did: each message estimated and
    // converted for a request once.
    (void)conversation.estimated_tokens();
    (void)conversation.request_messages("");
    return conversation.save();
  }

  // The bytes the turn must move: the stored file read, and written synced
  // and renamed (beside it, so that the conversation's file stays the one
  // its save left), and the last request's body written once, by the
  // fastest writer of the library's text the program has, and sent to the
  // same service.
  double floor_ms() {
    const fs::path file = chat::session::session_path(dir_);
    auto text = fs_util::read_file(file);
    nlohmann::json body;
    {
      std::lock_guard lock(mutex_);
      body = json_input::parse(body_, json_input::kServiceReply).value_or(nlohmann::json());
    }
    double ms = 0;
    auto start = Clock::now();
    text = fs_util::read_file(file);
    if (text) (void)fs_util::atomic_write(file.parent_path() / "floor.json", *text, fs_util::kPrivateFileMode);
    std::string sent;
    config::json::append_library_compact(sent, body);
    ms += ms_since(start);
    return ms + send_ms(sent);
  }

  // From the connection's opening to the service having the whole request.
  double send_ms(const std::string& body) {
    const std::string head = "POST /floor HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const auto start = Clock::now();
    auto connection = test_support::connect_loopback(server_.port());
    if (!connection || !connection->write(head) || !connection->write(body)) return 0;
    (void)connection->read_until("\r\n\r\n");
    std::lock_guard lock(mutex_);
    return std::chrono::duration<double, std::milli>(floor_arrived_ - start).count();
  }

  // Milliseconds from the turn's start to its request's arrival.
  Result<double> turn() {
    chat::runner::TurnInput in;
    in.config_dir = dir_;
    in.llm = llm_;
    in.text = "What did we decide about the release date?";
    in.app.shell = &shell_;
    in.app.state = state_;
    std::stop_source cancel;
    in.cancel = cancel.get_token();
    {
      std::lock_guard lock(mutex_);
      arrived_.reset();
    }
    const auto start = Clock::now();
    if (auto ran = chat_.run_turn(in); !ran) return fail(ran.error());
    std::lock_guard lock(mutex_);
    if (!arrived_) return fail("the request did not arrive");
    return std::chrono::duration<double, std::milli>(*arrived_ - start).count();
  }

 private:
  bench_chat::DataDir data_;
  const fs::path& dir_ = data_.dir();
  test_support::HttpServer server_;
  chat::model::ChatLlmConfig llm_;
  platform::fake::FakeShell shell_;
  // The page's turns, one after another: the conversation each saved is kept for the next.
  chat::runner::ChatRunner chat_{chat::runner::TurnEnv{.jitter = &test_support::kNoJitter}};
  std::shared_ptr<config::AppState> state_ = std::make_shared<config::AppState>(config::AppState::create());
  std::mutex mutex_;
  std::optional<Clock::time_point> arrived_;
  std::string body_;
  Clock::time_point floor_arrived_;
};

// Medians: a sync to disk on a shared machine now and then takes many times
// its usual time.
void turn_start(benchmark::State& state, Turns::Before before) {
  static Turns turns;
  const auto messages = static_cast<std::uint64_t>(state.range(0));
  std::vector<double> small_ms, turn_ms, floor_ms;
  for (auto _ : state) {
    // The 10-message figure, in the same run.
    (void)turns.store(10, before);
    auto small = turns.turn();
    if (auto stored = turns.store(messages, before); !stored || !small) {
      state.SkipWithError(!small ? small.error().c_str() : stored.error().c_str());
      return;
    }
    auto turn = turns.turn();
    if (!turn) {
      state.SkipWithError(turn.error().c_str());
      return;
    }
    floor_ms.push_back(turns.floor_ms());
    small_ms.push_back(*small);
    turn_ms.push_back(*turn);
    state.SetIterationTime(*turn / 1000);
  }
  state.counters["turn_ms"] = bench_chat::median(turn_ms);
  state.counters["ten_messages_ms"] = bench_chat::median(small_ms);
  state.counters["floor_ms"] = bench_chat::median(floor_ms);
  state.counters["ratio"] = bench_chat::median(turn_ms) / bench_chat::median(floor_ms);
  state.counters["goal"] = 2;
}

// A turn after an earlier one in the running program: the user's case while
// a conversation grows.
void BM_TurnStartToRequest(benchmark::State& state) { turn_start(state, Turns::Before::Kept); }
BENCHMARK(BM_TurnStartToRequest)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The first turn after the program started, once the chat page has shown
// the conversation: the user's case.
void BM_FirstTurnAfterAStart(benchmark::State& state) { turn_start(state, Turns::Before::Shown); }
BENCHMARK(BM_FirstTurnAfterAStart)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The same with nothing read before the turn, which then parses the file
// itself: no page sends without loading first, so this is the bound.
void BM_FirstTurnWithNothingRead(benchmark::State& state) { turn_start(state, Turns::Before::Unread); }
BENCHMARK(BM_FirstTurnWithNothingRead)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
