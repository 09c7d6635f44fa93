#include "post/voice_input.hpp"

#include <nlohmann/json.hpp>

#include "ai/correction_setup.hpp"
#include "ai/member_correction.hpp"
#include "asr/language.hpp"
#include "base/edition.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/store/provider_accessors.hpp"
#include "net/http_errors.hpp"
#include "platform/input.hpp"
#include "post/ai_success_report.hpp"
#include "post/correction_decision.hpp"
#include "post/target_window.hpp"
#include "post/text_normalization.hpp"
#include "post/voice_input_record.hpp"
#include "recording/recording_flow.hpp"
#include "recording/recording_helpers.hpp"
#include "rt/blocking_pool.hpp"
#include "shell/ui_utils.hpp"

using config::get_provider_api_key;
using config::get_provider_model;
using config::kMemberCorrectionDefaultModel;
using config::selected_ai_correction_provider;
using recording::RecordingApp;
using recording::apply_remove_trailing_period_setting;
using recording::set_idle_unless_new_recording;

namespace post {

namespace {

using ai::corrector::CorrectorProvider;

enum class Branch { Direct, Member, Corrector };

// The log lines of an insertion, by branch; an empty success line logs nothing.
struct InsertLines {
  std::string_view failed;
  std::string_view succeeded;
};
InsertLines insert_lines(Branch branch) {
  switch (branch) {
    case Branch::Direct: return {"❌ [Inject] Failed: {}", "[Inject] Success: *** ({} chars)"};
    case Branch::Member: return {"❌ [Inject] Paste failed: {}", ""};
    case Branch::Corrector: return {"[Inject] Paste failed: {}", "[Inject] Success: *** ({} chars)"};
  }
  return {};
}

// Marks the application's own keystrokes while corrected text goes in, so
// that the keyboard monitor lets them pass (and its tap lets go of Escape).
class Injecting {
 public:
  Injecting(const config::AppState& state, bool active)
      : flag_(active ? state.is_injecting : nullptr), changed_(state.injecting_changed) {
    set(true);
  }
  ~Injecting() { set(false); }
  Injecting(const Injecting&) = delete;
  Injecting& operator=(const Injecting&) = delete;

 private:
  void set(bool on) {
    if (!flag_) return;
    flag_->exchange(on);
    if (changed_) changed_->notify();
  }
  config::Flag flag_;
  std::shared_ptr<rt::ChangeSignal> changed_;
};

// The focus the recording started in, else the focus now.
std::optional<config::FocusInfo> paste_target(const PostApp& post) {
  if (auto focus = post.session().session_focus_info()) return focus;
  if (!post.desktop.focus) return std::nullopt;
  auto now = post.desktop.focus->frontmost_focus();
  return now ? std::optional(*now) : std::nullopt;
}

struct Call {
  const PostHandle& post;
  const Handoff& handoff;
  const Measured& measured;
  bool restore_clipboard = true;
  bool paste = true;
  VoiceInputOutcome outcome;

  const PostApp& app() const { return *post; }
  std::uint64_t ms_since(rt::TimePoint from) const {
    return recording_detail::elapsed_ms(from, app().recording().time().now());
  }

  // Idle first, so that a new recording may start while the text goes in.
  // The place in the insertion line is taken before: a dictation that begins
  // now goes in after this one's text, whichever is ready first.
  void insert(std::string text, Branch branch) {
    auto target = paste_target(app());
    auto place = platform::InsertionLine::take(app().desktop.insertions);
    set_idle_unless_new_recording(app().app);
    // The text before may still be going in (a long one typed).
    const bool turn = place.wait(platform::input::kInsertionLineBound);
    Injecting injecting(app().state(), branch != Branch::Direct);
    auto lines = insert_lines(branch);
    auto inserted = turn ? insert_dictated_text(app(), text, paste, restore_clipboard, place)
                         : Result<platform::input::TypedInsertion>(
                               fail(std::string(platform::input::kInsertionLineBusy)));
    // The next text goes in while this one's window still reads its keys.
    place = platform::InsertionLine::Place{};
    if (inserted) platform::input::await_reading(app().desktop, *inserted);
    if (!inserted) {
      logging::error(fmt::runtime(lines.failed), inserted.error());
    } else {
      if (inserted->stopped) {
        logging::warn("[Inject] Stopped short: {} of {} chars went in", inserted->stopped->arrived,
                      unicode_text::count_chars(text));
        outcome.insertion_note = stopped_note(*inserted->stopped);
        outcome.insertion_stopped = inserted->stopped->why != platform::input::TypedInsertion::Short::Ended;
      } else if (inserted->layout_changed) {
        logging::warn("[Inject] The keyboard layout changed while {} chars were typed: they may have gone in wrong",
                      unicode_text::count_chars(text));
      } else {
        if (!lines.succeeded.empty()) logging::info(fmt::runtime(lines.succeeded), unicode_text::count_chars(text));
        if (app().parts.paste_capture) {
          app().parts.paste_capture->spawn_paste_capture_event(target, kVoiceInputPasteEvent);
        }
      }
      if (!inserted->stopped && inserted->pasted_from) {
        outcome.insertion_note = partly_pasted_note(*inserted->pasted_from, inserted->pasted_why);
      }
      if (inserted->layout_changed) {
        outcome.layout_changed = true;
        outcome.insertion_note =
            outcome.insertion_note ? *outcome.insertion_note + "\n" + layout_changed_note() : layout_changed_note();
      }
    }
    outcome.inserted = true;
    outcome.final_text = std::move(text);
  }

  // The dictation still goes in, as recognised; the user is told why it is
  // not corrected, on a card now and in the history later.
  void note_correction_failure(std::string_view reason) {
    // The network library's own English stays in the log.
    const auto described = net::describe_client_failure(reason);
    outcome.correction_failure = localized::localize_error_message(
        described ? std::string_view(*described) : reason,
        edition::text("语言模型没有给出结果", "the language model gave no answer"));
  }

  void direct(const std::string& text, const config::AppConfig& config) {
    insert(normalize_dictation(text, config), Branch::Direct);
  }

  void member(const std::string& text, const config::AppConfig& config) {
    auto context = ai::member_correction::member_correction_context(config);
    MemberRefinementRequest request;
    request.session_token = app().state().session_token->get();
    request.text = text;
    request.dictionary = std::move(context.dictionary);
    request.personal_preference = std::move(context.personal_preference);
    request.organize_level = std::move(context.organize_level);
    request.trace_id = handoff.member_trace_id;
    logging::info("[AI Correction] QuenlarkMember: text={} chars, dict={}, pref={}, mem={}, skills={}",
                  unicode_text::count_chars(text), request.dictionary.has_value(),
                  request.personal_preference.has_value(), request.personal_memory.has_value(),
                  request.skills.has_value());
    const auto started = app().recording().time().now();
    const auto& refiner = app().parts.member_refiner;
    auto answer = refiner ? refiner->refine_with_member_service(request, handoff.stop)
                          : Result<ai::corrector::CorrectionAnswer>(fail(std::string(kMemberRefinementUnavailable)));
    if (!answer) {
      logging::warn("[AI Correction] QuenlarkMember failed: {}, using original", answer.error());
      note_correction_failure(answer.error());
      insert(normalize_dictation(text, config), Branch::Member);
      return;
    }
    const auto duration = ms_since(started);
    logging::info("[AI Correction] QuenlarkMember success: {} -> {} chars, {}ms", unicode_text::count_chars(text),
                  unicode_text::count_chars(answer->text), duration);
    auto corrected = normalize_dictation(answer->text, config);
    outcome.ai_corrected_text = corrected;
    outcome.token_usage = answer->usage;
    outcome.ai_duration_ms = duration;
    outcome.ai_model = std::string(kMemberCorrectionDefaultModel);
    insert(std::move(corrected), Branch::Member);
  }

  void corrector(const std::string& text, const config::AppConfig& config, const std::string& id,
                 CorrectorProvider kind) {
    auto [corrector, model] =
        make_voice_input_corrector(post->corrector, config, app().state().skills->get(), id, kind, "AI Correction");
    const auto started = app().recording().time().now();
    auto answer = corrector.correct_or_fallback_with_usage(text, handoff.stop);
    auto corrected_text = normalize_dictation(answer.text, config);
    auto original_text = normalize_dictation(text, config);
    if (answer.corrected) {
      outcome.ai_corrected_text = corrected_text;
      outcome.ai_duration_ms = ms_since(handoff.processing_start);
      outcome.ai_model = model;
      report_ai_correction_success_once(app(), model, ms_since(started));
    } else {
      logging::info("[AI Correction] AI call failed, pasting original text");
      note_correction_failure(answer.failure.value_or(""));
    }
    outcome.token_usage = answer.usage;
    std::string final_text = answer.corrected ? std::move(corrected_text) : std::move(original_text);
    logging::info("[AI Correction] Pasting final text: *** ({} chars)", unicode_text::count_chars(final_text));
    insert(std::move(final_text), Branch::Corrector);
  }

  void correction(const std::string& text) {
    logging::info("[AI Correction] Text has {} chars, calling AI", unicode_text::count_chars(text));
    auto config = app().state().config_snapshot();
    std::string id = selected_ai_correction_provider(config).value_or("");
    auto kind = correction_provider_for(id);
    if (!kind) {
      direct(text, config);
      return;
    }
    if (*kind == CorrectorProvider::QuenlarkMember) {
      member(text, config);
    } else {
      corrector(text, config, id, *kind);
    }
  }
};

}  // namespace

std::optional<CorrectorProvider> correction_provider_for(std::string_view id) {
  auto kind = CorrectorProvider::from_str(id);
  if (kind) return *kind;
  logging::warn("Unknown provider '{}': {}, skipping AI correction", id, kind.error());
  return std::nullopt;
}

VoiceInputCorrector make_voice_input_corrector(std::shared_ptr<const ai::corrector::Corrector> core,
                                               const config::AppConfig& config,
                                               const std::vector<config::skills::SkillEntry>& skills,
                                               const std::string& id, CorrectorProvider kind, std::string_view tag) {
  std::string model = kind == CorrectorProvider::Quenlark
                          ? std::string(ai::correction_setup::kQuenlarkModel)
                          : default_correction_model_for_provider(get_provider_model(config, id), kind);
  ai::corrector::TextCorrector corrector(
      std::move(core), kind, ai::correction_setup::corrector_settings(config, id, model, get_provider_api_key(config, id)),
      ai::correction_setup::use_function_call(config));
  corrector.system_prompt =
      ai::correction_setup::voice_input_system_prompt(config, skills, corrector.system_prompt, tag, id);
  return {std::move(corrector), std::move(model)};
}

std::string normalize_dictation(std::string_view text, const config::AppConfig& config) {
  std::string out = text_normalization::apply_builtin_normalization(text);
  out = apply_remove_trailing_period_setting(std::move(out), config);
  return asr::language::apply_chinese_output_variant(std::move(out), config.language);
}

Result<platform::input::TypedInsertion> insert_dictated_text(const PostApp& post, const std::string& text, bool paste,
                                                             bool restore_clipboard,
                                                             const platform::InsertionLine::Place& place) {
  const platform::Desktop& desktop = post.desktop;
  if (!desktop.input || !desktop.clipboard) return fail("Text insertion is not available on this desktop");
  // The place outlives both jobs: this thread waits for them.
  const platform::InsertionLine::Place* turn = &place;
  using Short = platform::input::TypedInsertion::Short;
  auto nowhere = [](Short why) {
    return platform::input::TypedInsertion{std::nullopt, platform::input::TypedInsertion::Stopped{why, 0}};
  };
  // Judged as the text's turn has come, before its first key: the window it
  // was spoken in may have gone while the speech was recognised, and what
  // the desktop focused then is not where it was meant to go.
  const auto spoken = post.session().session_focus_info();
  const auto target = judge_target_window(desktop, spoken);
  // Never into this program's own windows or nowhere.
  if (!target.reader) {
    logging::warn("[Inject] No application window has the focus; the text goes in nowhere");
    return nowhere(Short::NoWindow);
  }
  if (target.spoken == platform::WindowState::Gone) {
    logging::warn("[Inject] The window the text was spoken in closed before it went in; it goes in nowhere");
    return nowhere(Short::SpokenWindowGone);
  }
  if (target.spoken == platform::WindowState::Hidden) {
    logging::warn("[Inject] The window the text was spoken in is no longer shown; the text goes in nowhere");
    return nowhere(Short::SpokenWindowHidden);
  }
  // The user moved on to another window on purpose: it gets the text, but a
  // line break would run in a terminal as a command nobody meant for it.
  if (spoken && target.match != config::WindowMatch::Same && text.find_first_of("\r\n") != std::string::npos &&
      desktop.input->is_terminal(*target.reader)) {
    logging::warn("[Inject] The focus moved to a terminal the text was not spoken in, and the text holds a line "
                  "break; it goes in nowhere");
    return nowhere(Short::LineBreakIntoTerminal);
  }
  const auto reader = target.reader;
  if (!paste) {
    // Typing checks the window itself, before each piece.
    return rt::spawn_blocking([desktop, text, turn, reader] {
             return platform::input::type_text(desktop, text, turn, *reader, true);
           }).get();
  }
  // The paste's shortcut goes to the window checked here or to none.
  auto pasted = rt::spawn_blocking([desktop, text, restore_clipboard, turn, reader] {
                  return platform::input::paste_text_deferring_restore(desktop, text, restore_clipboard, turn, reader);
                }).get();
  if (!pasted) return fail(pasted.error());
  if (pasted->window_lost) {
    return platform::input::TypedInsertion{std::nullopt, platform::input::TypedInsertion::Stopped{Short::WindowLost, 0}};
  }
  if (pasted->restore) {
    // Not awaited: the restore waits 1.2 s for the target to read the clipboard.
    (void)rt::spawn_blocking(
        [desktop, pending = std::move(*pasted->restore)] { platform::input::finish_paste_restore(desktop, pending); });
  }
  return platform::input::TypedInsertion{};
}

std::string partly_pasted_note(std::size_t from, platform::input::TypedInsertion::PastedWhy why) {
  if (why == platform::input::TypedInsertion::PastedWhy::OutsideLayout) {
    return fmt::format(fmt::runtime(edition::text(
                           "前 {} 个字符逐字输入，其余部分改为粘贴：文字里键盘布局之外的字符太多，继续逐字输入会拖慢整个桌面",
                           "The first {} characters were typed and the rest pasted: the text has more characters "
                           "outside the keyboard layout than can be typed without slowing down the whole desktop")),
                       from);
  }
  return fmt::format(fmt::runtime(edition::text(
                         "前 {} 个字符逐字输入，其余部分改为粘贴：这个应用无法确认已读完输入的按键，继续输入可能出现错字",
                         "The first {} characters were typed and the rest pasted: the application could not confirm "
                         "it had read the keys typed, and typing on could have given wrong characters")),
                     from);
}

std::string layout_changed_note() {
  return std::string(edition::text("输入时键盘布局发生了变化，请检查输入的文字；完整的文字保存在这里",
                                   "The keyboard layout changed while the text was typed; check it: the whole text "
                                   "is kept here"));
}

std::string stopped_note(const platform::input::TypedInsertion::Stopped& stopped) {
  using Short = platform::input::TypedInsertion::Short;
  switch (stopped.why) {
    case Short::NoWindow:
      return std::string(edition::text("没有应用窗口处于焦点，文字没有输入任何地方；完整的文字保存在这里",
                                       "No application window had the focus, so the text went in nowhere; the "
                                       "whole text is kept here"));
    case Short::SpokenWindowGone:
      return std::string(edition::text("说话时所在的窗口在文字输入之前关闭了，文字没有输入任何地方；完整的文字保存在这里",
                                       "The window the text was spoken in closed before the text went in, so it "
                                       "went in nowhere; the whole text is kept here"));
    case Short::SpokenWindowHidden:
      return std::string(edition::text(
          "说话时所在的窗口在文字输入之前被隐藏或最小化了，文字没有输入任何地方；完整的文字保存在这里",
          "The window the text was spoken in was hidden or minimised before the text went in, so it went in "
          "nowhere; the whole text is kept here"));
    case Short::LineBreakIntoTerminal:
      return std::string(edition::text(
          "焦点已移到另一个终端，文字含有换行，在那里会作为命令执行，所以文字没有输入任何地方；完整的文字保存在这里",
          "The focus moved to a terminal the text was not spoken in, and the text holds a line break that would run "
          "there as a command, so it went in nowhere; the whole text is kept here"));
    case Short::WindowGone:
      if (stopped.sent_all) {
        return fmt::format(fmt::runtime(edition::text(
                               "{} 个字符已全部发出，但目标窗口在确认读完之前关闭了：它读到的可能更少，没有输入到别的窗口；完整的文字保存在这里",
                               "All {} characters were sent, but the window closed before it showed it had read "
                               "them: it may have read fewer, and nothing went to another window; the whole text is "
                               "kept here")),
                           stopped.arrived);
      }
      return fmt::format(fmt::runtime(edition::text(
                             "只输入了前 {} 个字符（这是发出的数目，窗口关闭前读到的可能更少）：目标窗口在输入时关闭，其余部分没有输入到别的窗口；完整的文字保存在这里",
                             "Only the first {} characters were sent, and the window may have read fewer: it closed "
                             "while the text was typed, and the rest was typed nowhere else; the whole text is kept "
                             "here")),
                         stopped.arrived);
    case Short::Ended:
      return fmt::format(fmt::runtime(edition::text("程序在输入时退出：只输入了前 {} 个字符，其余部分没有输入；完整的文字保存在这里",
                                                    "The program ended while the text was typed: only the first {} "
                                                    "characters went in and the rest did not; the whole text is kept "
                                                    "here")),
                         stopped.arrived);
    case Short::WindowLost:
      if (stopped.arrived == 0) {
        return std::string(edition::text("目标窗口在文字输入之前关闭或失去了焦点，文字没有输入任何地方；完整的文字保存在这里",
                                         "The window closed or lost the focus before the text went in, so it went in "
                                         "nowhere; the whole text is kept here"));
      }
      break;
  }
  return fmt::format(fmt::runtime(edition::text(
                         "只输入了前 {} 个字符：目标窗口在输入时关闭或失去了焦点，其余部分没有输入到别的窗口；完整的文字保存在这里",
                         "Only the first {} characters went in: the window closed or lost the focus while the text "
                         "was typed, and the rest was typed nowhere else; the whole text is kept here")),
                     stopped.arrived);
}

Result<ai::corrector::CorrectionAnswer> CorrectorMemberRefiner::refine_with_member_service(
    const MemberRefinementRequest& request, std::stop_token stop) const {
  if (!request.session_token || request.session_token->empty()) {
    return fail(std::string(edition::text("未登录或会员已过期，请先登录并确保会员有效",
                                          "Please sign in and make sure your membership is active")));
  }
  ai::corrector::CorrectorConfig settings;
  settings.model = std::string(kMemberCorrectionDefaultModel);
  settings.api_key = request.session_token;
  ai::corrector::TextCorrector corrector(core_, CorrectorProvider{CorrectorProvider::QuenlarkMember},
                                         std::move(settings), false);
  corrector.timeout_secs = request.timeout_secs;
  auto result = corrector.correct(request.text, std::move(stop));
  if (!result) {
    if (core_) core_->notify_if_auth_expired(result.error());
    return fail(result.error().message);
  }
  if (!result->corrected) return fail(result->fallback_reason.value_or("The member service returned no text"));
  return ai::corrector::CorrectionAnswer{std::move(result->text), std::move(result->usage)};
}

void run_voice_input(const PostHandle& post, const std::string& text, const Handoff& handoff,
                     const Measured& measured) {
  const RecordingApp& app = post->recording();
  const auto& state = post->state();
  Call call{post, handoff, measured, true, true, {}};
  auto& outcome = call.outcome;
  outcome.ai_enabled = state.config->with(
      [&](config::AppConfig& c) { return should_run_ai_correction_after_asr(c, handoff.trigger_source); });
  if (!outcome.ai_enabled) logging::info("[AI Correction] Disabled, injecting directly");
  outcome.server_correction = handoff.server_correction.has_value();
  outcome.original_candidate = handoff.server_correction ? handoff.server_correction->first : text;
  if (recording_detail::window_exists(app, "main")) {
    (void)recording_detail::emit_text(app, kTranscriptionSavedEvent, text);
  }
  // The text must not meet the hotkey's keys still held: wait until they are
  // up, at once when they already are, never longer than the pause.
  const bool go = post->desktop.key_tap
                      ? post->desktop.key_tap->wait_keys_up(kBeforeCorrectionPause, handoff.stop, app.time())
                      : rt::sleep_for(kBeforeCorrectionPause, handoff.stop, app.time());
  if (!go) return;

  call.restore_clipboard = !state.config->with([](config::AppConfig& c) { return c.save_transcription_to_clipboard.value_or(false); });
  call.paste = !state.config->with([](config::AppConfig& c) { return c.use_direct_input.value_or(false); });
  if (handoff.server_correction) outcome.ai_corrected_text = handoff.server_correction->second;
  outcome.ai_duration_ms = handoff.bound_ai_duration_ms;
  if (handoff.bound_ai_duration_ms || handoff.server_correction) {
    outcome.ai_model = std::string(kMemberCorrectionDefaultModel);
  }
  outcome.record_id = current_voice_input_record_id(post->session());
  outcome.recording_focus = post->session().session_focus_info();

  if (outcome.ai_enabled) {
    call.correction(text);
  } else {
    call.direct(text, state.config_snapshot());
  }
  write_voice_input_record(*post, outcome, measured, handoff.samples);
  if ((outcome.insertion_stopped || outcome.layout_changed) && app.shell) {
    auto shown = ui_utils::show_notification_window(
        *app.shell, outcome.insertion_stopped ? kInsertionStoppedCard : kLayoutChangedCard, outcome.insertion_note,
        app.aux_time());
    if (!shown) logging::warn("[Inject] Failed to show the card of a text that did not go in as typed: {}", shown.error());
  }
  if (outcome.correction_failure && app.shell) {
    auto shown = ui_utils::show_notification_window(*app.shell, kCorrectionFailedCard, outcome.correction_failure,
                                                    app.aux_time());
    if (!shown) logging::warn("[AI Correction] Failed to show the correction card: {}", shown.error());
  }
}

}  // namespace post
