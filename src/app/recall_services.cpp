#include "app/recall_services.hpp"

namespace recall_services {
namespace {

namespace ob = total_recall::observer;

constexpr std::uint64_t kSendModifiers = platform::key_flags::kShift | platform::key_flags::kControl |
                                         platform::key_flags::kAlternate | platform::key_flags::kCommand |
                                         platform::key_flags::kSecondaryFn;

class ObservedKeyTap final : public platform::KeyTap {
 public:
  ObservedKeyTap(std::shared_ptr<platform::KeyTap> inner, std::weak_ptr<Recall> recall)
      : inner_(std::move(inner)), recall_(std::move(recall)) {}
  Status run(const Handler& handler, const std::function<void()>& on_ready, std::stop_token stop) override {
    return inner_->run(
        [&](const platform::KeyEvent& event) {
          if (event.type == platform::KeyEventType::KeyDown) {
            if (auto recall = recall_.lock()) {
              recall->inbox()->notify_activity(static_cast<std::uint8_t>(ob::ActivityCode::KeyDown));
              if (event.keycode == kReturnKeycode && (event.flags & kSendModifiers) == 0) recall->enter_pressed();
            }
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
  void after_pending(std::function<void()> then) override { inner_->after_pending(std::move(then)); }

 private:
  std::shared_ptr<platform::KeyTap> inner_;
  std::weak_ptr<Recall> recall_;
};

class ObservedMouseTap final : public platform::MouseTap {
 public:
  ObservedMouseTap(std::shared_ptr<platform::MouseTap> inner, std::shared_ptr<ob::Inbox> inbox)
      : inner_(std::move(inner)), inbox_(std::move(inbox)) {}
  Status run(const Handler& handler, const std::function<void()>& on_ready, std::stop_token stop) override {
    return inner_->run(
        [&](const platform::MouseEvent& event) {
          using T = platform::MouseEventType;
          if (event.type == T::LeftDown || event.type == T::RightDown || event.type == T::OtherDown) {
            inbox_->notify_activity(static_cast<std::uint8_t>(ob::ActivityCode::ButtonDown));
          } else if (event.type == T::ScrollWheel) {
            inbox_->notify_activity(static_cast<std::uint8_t>(ob::ActivityCode::Scroll));
          }
          return handler(event);
        },
        on_ready, stop);
  }
  void reenable() override { inner_->reenable(); }
  void plan_swallowing(std::vector<std::int64_t> buttons, std::function<void(std::int64_t)> unavailable) override {
    inner_->plan_swallowing(std::move(buttons), std::move(unavailable));
  }
  void after_pending(std::function<void()> then) override { inner_->after_pending(std::move(then)); }

 private:
  std::shared_ptr<platform::MouseTap> inner_;
  std::shared_ptr<ob::Inbox> inbox_;
};

}  // namespace

Recall::Recall(std::shared_ptr<const ob::ObserverHost> host, RecallDesktop desktop)
    : host_(std::move(host)), desktop_(std::move(desktop)) {}

Recall::~Recall() {
  rt::TaskHandle task;
  {
    rt::MutexLock lock(mutex_);
    task = std::exchange(task_, {});
  }
  // The observer works on what this owns: it ends first.
  if (task.valid()) {
    task.abort();
    task.join();
  }
}

void Recall::observe_taps(platform::Desktop& desktop) {
  if (desktop.key_tap) desktop.key_tap = std::make_shared<ObservedKeyTap>(desktop.key_tap, weak_from_this());
  if (desktop.mouse_tap) desktop.mouse_tap = std::make_shared<ObservedMouseTap>(desktop.mouse_tap, inbox_);
}

void Recall::start_send_detection(rt::Runtime& runtime) {
  rt::MutexLock lock(mutex_);
  if (send_) return;
  send_ = std::make_shared<total_recall::send_detection::SendDetection>(host_, inbox_, desktop_.focus,
                                                                         desktop_.windows, runtime);
}

void Recall::start_observer_loop(platform::Shell& shell) {
  start_send_detection(shell.runtime());
  rt::MutexLock lock(mutex_);
  if (task_.valid()) return;
  observer_ = std::make_unique<ob::Observer>(
      *host_, *inbox_, *segments_,
      ob::ObserverDesktop{desktop_.focus, desktop_.screen_capture, &shell, desktop_.clock.get()});
  task_ = rt::spawn("tr-observer",
                    [observer = observer_.get()](std::stop_token stop) {
                      observer->run(stop);
                    });
}

std::shared_ptr<total_recall::send_detection::SendDetection> Recall::send_detection() const {
  rt::MutexLock lock(mutex_);
  return send_;
}

void Recall::enter_pressed() {
  if (auto send = send_detection()) send->notify_enter_send_key_down();
}

void Recall::spawn_paste_capture_event(std::optional<config::FocusInfo> focus, std::string_view kind) {
  if (auto send = send_detection()) send->spawn_paste_capture_event(std::move(focus), kind);
}

}  // namespace recall_services
