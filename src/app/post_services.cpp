#include "app/post_services.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "post/correction_decision.hpp"
#include "post/record_finalizers.hpp"
#include "post/text_normalization.hpp"
#include "post/voice_input.hpp"

namespace post_services {

namespace {

std::shared_ptr<const post::PostApp> find(const post::AppSlot& slot) { return slot->get().lock(); }

Result<std::string> text_argument(const platform::InvokeRequest& request, const nlohmann::json& args,
                                  std::string_view key) {
  auto found = args.is_object() ? args.find(key) : args.end();
  if (found == args.end()) {
    return fail(fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}", key,
                            request.command));
  }
  if (!found->is_string()) {
    return fail(fmt::format("invalid args `{}` for command `{}`: invalid type: expected a string", key,
                            request.command));
  }
  return found->get<std::string>();
}

}  // namespace

post::PostHandle make_post_app(AppHandle app, platform::Desktop desktop, const post::AppSlot& slot) {
  post::PostHooks hooks;
  hooks.refine_with_member_service = post::member_refinement_through_corrector();
  auto made = post::make_post_app(std::move(app), std::move(desktop), std::move(hooks));
  slot->set(made);
  return made;
}

void add_to(RecordingServices& services, post::AppSlot slot) {
  services.finalize_current_voice_input_record_as_empty = [slot] {
    auto post = find(slot);
    if (!post) return;
    auto [provider, model] = configured_asr_provider_and_model(post->state());
    (void)finalize_current_voice_input_record_as_empty(post->recording(), std::move(provider), std::move(model),
                                                       std::nullopt);
  };
  services.finalize_current_voice_assistant_record_as_error = [slot](const std::string& message) {
    if (auto post = find(slot)) finalize_current_voice_assistant_record_as_error(post->recording(), message);
  };
  services.persist_voice_input_undo_snapshot_as_cancelled = [slot](VoiceInputUndoSnapshot snapshot) {
    if (auto post = find(slot)) persist_voice_input_undo_snapshot_as_cancelled(post->recording(), snapshot);
  };
}

std::optional<Result<std::string>> handle(const platform::InvokeRequest& request) {
  if (request.command != "test_text_normalization") return std::nullopt;
  auto args = nlohmann::json::parse(request.args_json.empty() ? "{}" : request.args_json, nullptr, false);
  auto rules = text_argument(request, args, "rulesText");
  if (!rules) return Result<std::string>(fail(rules.error()));
  auto sample = text_argument(request, args, "testText");
  if (!sample) return Result<std::string>(fail(sample.error()));
  auto result = text_normalization::test_text_normalization(*rules, *sample);
  if (!result) return Result<std::string>(fail(result.error()));
  return Result<std::string>(nlohmann::json(*result).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace post_services
