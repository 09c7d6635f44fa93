#include "commands/chat_commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agent/approval.hpp"
#include "base/edition.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "chat/cancel_handle.hpp"
#include "chat/model_resolution.hpp"
#include "chat/runner.hpp"
#include "chat/session.hpp"
#include "commands/body.hpp"
#include "commands/services.hpp"
#include "config/dir.hpp"
#include "config/store/app_state.hpp"
#include "platform/screen_capture.hpp"
#include "recording/recording_context.hpp"
#include "screenshot/capture.hpp"

namespace chat_commands {

namespace {

namespace cancel_handle = chat::runner::cancel_handle;

Status gate(Call& call) {
  if (!chat::model::chat_feature_available(call.state())) return fail(std::string(chat::model::chat_not_open_text()));
  return {};
}

std::optional<std::string> either(const Call& call, std::string_view first, std::string_view second) {
  if (auto value = call.optional_arg<std::string>(first)) return value;
  return call.optional_arg<std::string>(second);
}

}  // namespace

std::string_view busy_text() {
  return edition::text("上一条消息还在回复中，请等待完成或点击停止",
                       "A chat reply is still running. Wait for it to finish or press Stop");
}

Result<Answer> load_chat_session(Call& call) {
  if (auto open = gate(call); !open) return fail(open.error());
  COMMAND_TRY(dir, config::get_config_dir());
  // Opened as a turn opens it, and kept after: the first turn after a start
  // then finds it read.
  chat::session::Loaded loaded;
  std::string text =
      chat::types::write_session_compact(call.services().chat->open_conversation(*dir, &loaded).session());
  if (!loaded.set_aside) return Answer::json_text(std::move(text));
  // The page tells the user that the old conversation was kept aside.
  auto parsed = json_input::parse_ordered(text, json_input::kChatSession);
  if (!parsed) return fail(parsed.error());
  nlohmann::ordered_json& answer = *parsed;
  answer["set_aside"] = {{"path", loaded.set_aside->string()}, {"problem", loaded.problem.value_or("")}};
  return Answer::json_text(answer.dump());
}

Result<Answer> clear_chat_session(Call& call) {
  if (auto open = gate(call); !open) return fail(open.error());
  auto& chat = *call.services().chat;
  if (chat.busy()) return fail(std::string(busy_text()));
  COMMAND_TRY(dir, config::get_config_dir());
  return commands::none_or(chat.clear(*dir));
}

namespace {

constexpr std::string_view kTurnWithdrawnZh = "运行中更改了对话所用的模型设置或登录状态，本轮已停止，没有再向原来的模型发送内容";
constexpr std::string_view kTurnWithdrawnEn =
    "The chat's model settings or sign-in changed while it answered, so it stopped and sent nothing more to the "
    "model it began with";

// A turn goes on only while the chat is still open to the user and the
// settings in force still give the model it began with (its provider,
// address, model and key; a sign-out takes the member's key).
class ChatPremise final : public agent::types::RunPremise {
 public:
  ChatPremise(std::shared_ptr<config::AppState> state, std::optional<std::string> provider,
              std::optional<std::string> model, std::optional<std::string> effort, const chat::model::ChatLlmConfig& llm)
      : state_(std::move(state)),
        provider_(std::move(provider)),
        model_(std::move(model)),
        effort_(std::move(effort)),
        endpoint_(llm) {}

  std::optional<std::string> withdrawn() const override {
    const auto token = state_->session_token->get();
    if (chat::model::chat_feature_available(*state_)) {
      auto now = chat::model::resolve_chat_llm_config_from_app_config(state_->config_snapshot(), provider_, model_,
                                                                        effort_, token);
      if (now && static_cast<const config::llm_catalog::ModelEndpoint&>(*now) == endpoint_) return std::nullopt;
    }
    return std::string(edition::text(kTurnWithdrawnZh, kTurnWithdrawnEn));
  }

 private:
  std::shared_ptr<config::AppState> state_;
  std::optional<std::string> provider_, model_, effort_;
  config::llm_catalog::ModelEndpoint endpoint_;
};

}  // namespace

Result<Answer> send_chat_message(Call& call) {
  COMMAND_TRY(dir, config::get_config_dir());
  config::AppConfig config = call.state().config_snapshot();
  if (auto open = gate(call); !open) return fail(open.error());
  std::optional<std::string> token = call.state().session_token->get();
  const auto provider = either(call, "chatProvider", "codexProvider");
  const auto model = either(call, "chatModel", "codexModel");
  const auto effort = call.optional_arg<std::string>("chatReasoningEffort");
  COMMAND_TRY(llm, chat::model::resolve_chat_llm_config_from_app_config(config, provider, model, effort, token));
  COMMAND_TRY(attachments, chat::types::read_attachments(call.arg<config::json::Node>("attachments")));

  const auto& services = call.services();
  auto& chat = *services.chat;
  auto cancel = chat.cancel_slot().install();
  if (!cancel) return fail(std::string(busy_text()));
  cancel_handle::Installed installed(chat.cancel_slot(), *cancel);

  chat::runner::TurnInput turn;
  turn.config_dir = *dir;
  turn.llm = std::move(*llm);
  turn.text = call.arg<std::string>("text");
  turn.attachments = std::move(*attachments);
  turn.app.shell = call.app();
  turn.app.state = call.state_handle();
  if (auto recording = call.recording_app()) turn.app.tools = (*recording)->agent_tools;
  turn.app.history = call.services().history;
  turn.app.tool_pool = services.tool_pool;
  turn.cancel = installed.token();
  turn.account_service_url = services.account->current()->api_base_url;
  turn.premise = std::make_shared<ChatPremise>(call.state_handle(), provider, model, effort, turn.llm);
  return commands::none_or(chat.run_turn(turn));
}

Result<Answer> stop_chat_message(Call& call) {
  if (auto open = gate(call); !open) return fail(open.error());
  call.services().chat->cancel_slot().cancel();
  return Answer::none();
}

Result<Answer> answer_chat_approval(Call& call) {
  if (auto open = gate(call); !open) return fail(open.error());
  return commands::none_or(call.services().chat->answer(call.arg<std::string>("id"), call.arg<bool>("allow")));
}

Result<Answer> capture_screenshot_for_chat(Call& call) {
  if (auto open = gate(call); !open) return fail(open.error());
  COMMAND_TRY(dir, config::get_config_dir());
  auto bridge = call.services().screen_capture;
  if (!bridge) bridge = platform::unavailable_screen_capture();
  auto shot = screenshot::capture_and_save_for_agent(bridge, *dir, std::nullopt);
  if (!shot) return fail(shot.error().text());
  chat::types::Attachment attachment{"image/jpeg", std::move(shot->image_base64)};
  return Answer::json_text(chat::types::write_attachment(attachment));
}

}  // namespace chat_commands
