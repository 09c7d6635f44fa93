#include "app/recall_services.hpp"

#include <mutex>

#include "config/dir.hpp"
#include "platform/candidate_window.hpp"
#include "rt/task.hpp"
#include "screenshot/capture.hpp"
#include "total_recall/observer.hpp"

namespace recall_services {
namespace {

namespace ob = total_recall::observer;
namespace sd = total_recall::send_detection;

constexpr std::uint64_t kSendModifiers = platform::key_flags::kShift | platform::key_flags::kControl |
                                         platform::key_flags::kAlternate | platform::key_flags::kCommand |
                                         platform::key_flags::kSecondaryFn;

Result<std::filesystem::path> config_dir() { return config::get_config_dir(); }

class ObservedKeyTap final : public platform::KeyTap {
 public:
  ObservedKeyTap(std::shared_ptr<platform::KeyTap> inner, std::function<RecallDeps()> deps)
      : inner_(std::move(inner)), deps_(std::move(deps)) {}
  Status run(const Handler& handler, const std::function<void()>& on_ready, std::stop_token stop) override {
    return inner_->run(
        [&](const platform::KeyEvent& event) {
          if (event.type == platform::KeyEventType::KeyDown) {
            ob::notify_activity(static_cast<std::uint8_t>(ob::ActivityCode::KeyDown));
            if (event.keycode == kReturnKeycode && (event.flags & kSendModifiers) == 0) on_return();
          }
          return handler(event);
        },
        on_ready, stop);
  }
  void reenable() override { inner_->reenable(); }
  void plan_swallowing(platform::SwallowPlan plan) override { inner_->plan_swallowing(std::move(plan)); }
  bool wait_keys_up(rt::Duration bound, std::stop_token stop, rt::Clock& clock) override {
    return inner_->wait_keys_up(bound, std::move(stop), clock);
  }

 private:
  // Everything but the spawn runs off the tap's thread, which must never
  // wait: gathering the dependencies takes a lock, the candidate-list check
  // asks the window list.
  void on_return() {
    rt::spawn("tr-enter-send", [make = deps_](std::stop_token) {
      RecallDeps deps = make();
      if (deps.windows && platform::candidate_window::input_method_candidate_window_visible(*deps.windows)) return;
      sd::detect_enter_send(send_env(deps));
    });
  }

  std::shared_ptr<platform::KeyTap> inner_;
  std::function<RecallDeps()> deps_;
};

class ObservedMouseTap final : public platform::MouseTap {
 public:
  explicit ObservedMouseTap(std::shared_ptr<platform::MouseTap> inner) : inner_(std::move(inner)) {}
  Status run(const Handler& handler, const std::function<void()>& on_ready, std::stop_token stop) override {
    return inner_->run(
        [&](const platform::MouseEvent& event) {
          using T = platform::MouseEventType;
          if (event.type == T::LeftDown || event.type == T::RightDown || event.type == T::OtherDown) {
            ob::notify_activity(static_cast<std::uint8_t>(ob::ActivityCode::ButtonDown));
          } else if (event.type == T::ScrollWheel) {
            ob::notify_activity(static_cast<std::uint8_t>(ob::ActivityCode::Scroll));
          }
          return handler(event);
        },
        on_ready, stop);
  }
  void reenable() override { inner_->reenable(); }
  void plan_swallowing(std::vector<std::int64_t> buttons, std::function<void(std::int64_t)> unavailable) override {
    inner_->plan_swallowing(std::move(buttons), std::move(unavailable));
  }

 private:
  std::shared_ptr<platform::MouseTap> inner_;
};

struct ObserverTask {
  std::mutex mutex;
  std::optional<rt::TaskHandle> task;
  std::shared_ptr<ob::Observer> observer;
};
ObserverTask& observer_task() {
  static auto* t = new ObserverTask();  // never destroyed: the task may outlive static teardown
  return *t;
}

}  // namespace

sd::SendEnv send_env(const RecallDeps& deps) {
  return {deps.live_focus, deps.hotkey_focus, config_dir, deps.runtime};
}

void observe_taps(platform::Desktop& desktop, std::function<RecallDeps()> deps) {
  if (desktop.key_tap) desktop.key_tap = std::make_shared<ObservedKeyTap>(desktop.key_tap, std::move(deps));
  if (desktop.mouse_tap) desktop.mouse_tap = std::make_shared<ObservedMouseTap>(desktop.mouse_tap);
}

void start_observer_loop(platform::Shell& shell, RecallDeps deps) {
  auto& t = observer_task();
  std::lock_guard lock(t.mutex);
  if (t.task) return;
  ob::ObserverEnv env;
  env.config_dir = config_dir;
  env.settings = [state = deps.state]() -> std::optional<ob::ObserverSettings> {
    auto s = state ? state() : nullptr;
    if (!s) return std::nullopt;
    return ob::settings_from_config(s->config_snapshot());
  };
  env.settings_changed = [state = deps.state](std::function<void()> listener) -> rt::Subscription {
    auto s = state ? state() : nullptr;
    if (!s) return {};
    return s->config->changes().listen(std::move(listener));
  };
  env.live_focus = deps.live_focus;
  env.hotkey_focus = deps.hotkey_focus;
  env.capture_window = [bridge = deps.screen_capture](const config::FocusInfo& focus) -> Result<ob::RgbaImage> {
    if (!bridge) return fail(std::string(platform::kScreenCaptureUnavailable));
    return screenshot::capture_window_image(bridge, focus, true);
  };
  env.emit = [&shell](std::string_view event, std::string payload) {
    (void)platform::emit_json_text(shell, event, payload);
  };
  env.clock = deps.clock.get();
  t.observer = std::make_shared<ob::Observer>(std::move(env));
  t.task = rt::spawn("tr-observer",
                     [observer = t.observer, clock = deps.clock](std::stop_token stop) { observer->run(stop); });
}

}  // namespace recall_services
