#include "agent/engine.hpp"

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
    codex.answered(codex.run_turn(codex.request()));
  }
  bool local_codex() const override { return true; }
};

}  // namespace

std::unique_ptr<const Engine> make_engine(std::string_view provider) {
  if (config::llm_catalog::is_local_codex(provider)) return std::make_unique<LocalCodex>();
  return std::make_unique<ModelLoop>();
}

}  // namespace agent::engine
