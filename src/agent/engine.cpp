#include "agent/engine.hpp"

#include <optional>

#include "agent/memory_watch.hpp"
#include "config/llm_catalog.hpp"

namespace agent::engine {
namespace {

class ModelLoop final : public Engine {
 public:
  void run(turn_loop::Profile& loop, CodexSide&, const tool_calls::Env& tools) const override {
    turn_loop::run(loop, tools);
  }
  bool local_codex() const override { return false; }
};

class LocalCodex final : public Engine {
 public:
  void run(turn_loop::Profile&, CodexSide& codex, const tool_calls::Env& tools) const override {
    if (auto refusal = codex.refusal()) {
      codex.refused(std::move(*refusal));
      return;
    }
    if (tools.cancel.stop_requested()) {
      codex.cancelled_before();
      return;
    }
    auto request = codex.request();
    // The agent's own shell (its full-access mode) writes where it likes:
    // what the turn did to the memory and the skills is seen afterwards.
    std::optional<memory_watch::Snapshot> before;
    if (request.bridge.context) before = memory_watch::take(*request.bridge.context);
    auto outcome = codex.run_turn(request);
    if (before) (void)memory_watch::settle(*before, *request.bridge.context);
    codex.answered(std::move(outcome));
  }
  bool local_codex() const override { return true; }
};

}  // namespace

std::unique_ptr<const Engine> make_engine(std::string_view provider) {
  if (config::llm_catalog::is_local_codex(provider)) return std::make_unique<LocalCodex>();
  return std::make_unique<ModelLoop>();
}

}  // namespace agent::engine
