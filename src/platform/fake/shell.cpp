#include "platform/fake/shell.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <future>

#include "rt/mutex.hpp"

namespace platform::fake {

namespace {
// Bounds the wait for the shell's own work at its end; a test's work ends
// long before.
constexpr auto kOwnWorkBound = std::chrono::seconds(30);
}  // namespace

// --- FakeWindow ---

FakeWindow::FakeWindow(const app_context::WindowDefinition& definition) : label_(definition.label) {
  state_.definition = definition;
  state_.visible = definition.visible;
  state_.size = {definition.width, definition.height};
  state_.position = {definition.x.value_or(0), definition.y.value_or(0)};
  state_.always_on_top = definition.always_on_top;
  state_.all_workspaces = definition.visible_on_all_workspaces;
}

Status FakeWindow::op(const char* name) {
  state_.calls.emplace_back(name);
  if (auto it = state_.failures.find(name); it != state_.failures.end()) return fail(it->second);
  return {};
}

#define FAKE_OP(name)                     \
  rt::MutexLock lock(mutex_);           \
  if (auto s = op(name); !s) return s;

Status FakeWindow::show() {
  FAKE_OP("show");
  state_.visible = true;
  return {};
}
Status FakeWindow::hide() {
  FAKE_OP("hide");
  state_.visible = false;
  state_.focused = false;
  return {};
}
Status FakeWindow::unminimize() {
  FAKE_OP("unminimize");
  state_.minimized = false;
  return {};
}
Status FakeWindow::set_focus() {
  FAKE_OP("set_focus");
  state_.focused = true;
  return {};
}
Result<bool> FakeWindow::is_visible() {
  rt::MutexLock lock(mutex_);
  if (auto s = op("is_visible"); !s) return fail(s.error());
  return state_.visible;
}
Result<bool> FakeWindow::is_fullscreen() {
  rt::MutexLock lock(mutex_);
  if (auto s = op("is_fullscreen"); !s) return fail(s.error());
  return state_.fullscreen;
}
Status FakeWindow::set_fullscreen(bool fullscreen) {
  FAKE_OP("set_fullscreen");
  state_.fullscreen = fullscreen;
  return {};
}
Result<PhysicalPosition> FakeWindow::outer_position() {
  rt::MutexLock lock(mutex_);
  if (auto s = op("outer_position"); !s) return fail(s.error());
  double scale = state_.monitor_scale.value_or(1.0);
  return PhysicalPosition{static_cast<std::int32_t>(std::lround(state_.position.x * scale)),
                          static_cast<std::int32_t>(std::lround(state_.position.y * scale))};
}
Result<std::optional<double>> FakeWindow::current_monitor_scale() {
  rt::MutexLock lock(mutex_);
  if (auto s = op("current_monitor"); !s) return fail(s.error());
  return state_.monitor_scale;
}
Status FakeWindow::set_size(Size size) {
  FAKE_OP("set_size");
  state_.size = size;
  return {};
}
Status FakeWindow::set_position(Point position) {
  FAKE_OP("set_position");
  state_.position = position;
  return {};
}
Status FakeWindow::set_always_on_top(bool on_top) {
  FAKE_OP("set_always_on_top");
  state_.always_on_top = on_top;
  return {};
}
Status FakeWindow::set_visible_on_all_workspaces(bool visible) {
  FAKE_OP("set_visible_on_all_workspaces");
  state_.all_workspaces = visible;
  return {};
}
Status FakeWindow::set_ignore_cursor_events(bool ignore) {
  FAKE_OP("set_ignore_cursor_events");
  state_.ignore_cursor = ignore;
  return {};
}
Status FakeWindow::convert_to_hud_panel() {
  FAKE_OP("convert_to_hud_panel");
  if (!state_.native_window) return fail("window is not realised");
  state_.hud_panel = true;
  ++state_.hud_conversions;
  return {};
}
bool FakeWindow::apply_floating_properties() {
  rt::MutexLock lock(mutex_);
  state_.calls.emplace_back("apply_floating_properties");
  if (!state_.native_window) return false;
  state_.floating = true;
  state_.all_workspaces = true;
  return true;
}
void FakeWindow::set_accepts_mouse_moved(bool accepts) {
  rt::MutexLock lock(mutex_);
  state_.calls.emplace_back("set_accepts_mouse_moved");
  if (state_.native_window) state_.accepts_mouse_moved = accepts;
}
Status FakeWindow::set_theme(std::optional<Theme> theme) {
  FAKE_OP("set_theme");
  state_.theme = theme;
  return {};
}
Result<Theme> FakeWindow::theme() {
  rt::MutexLock lock(mutex_);
  if (auto s = op("theme"); !s) return fail(s.error());
  if (state_.theme) return *state_.theme;
  if (state_.system_theme) return *state_.system_theme;
  return fail("theme unknown");
}
Status FakeWindow::set_background_color(Rgba colour) {
  FAKE_OP("set_background_color");
  state_.background = colour;
  return {};
}

#undef FAKE_OP

FakeWindow::State FakeWindow::snapshot() const {
  rt::MutexLock lock(mutex_);
  return state_;
}

// --- FakeInstanceBus ---

FakeShell* FakeInstanceBus::claim(const std::string& identifier, FakeShell* shell) {
  rt::MutexLock lock(mutex_);
  auto [it, inserted] = primaries_.emplace(identifier, shell);
  return inserted ? nullptr : it->second;
}

void FakeInstanceBus::release(FakeShell* shell) {
  rt::MutexLock lock(mutex_);
  std::erase_if(primaries_, [&](const auto& p) { return p.second == shell; });
}

// --- FakeShell ---

FakeShell::FakeShell(FakeShellOptions options) : options_(std::move(options)), runtime_(options_.runtime) {
  if (runtime_ == nullptr) {
    own_clock_ = std::make_unique<rt::SystemClock>();
    own_runtime_ = std::make_unique<rt::Runtime>(*own_clock_);
    runtime_ = own_runtime_.get();
  }
  screens_ = {Screen{{0, 0, 1440, 900}, {0, 25, 1440, 875}, 1.0}};
  cursor_ = Point{100, 100};
}

FakeShell::~FakeShell() {
  // Work still running reaches back into the shell.
  if (own_runtime_) own_runtime_->shutdown(kOwnWorkBound);
  if (options_.instance_bus) options_.instance_bus->release(this);
}

Result<int> FakeShell::run(std::shared_ptr<const app_context::ApplicationContext> context,
                           RunEventHandler on_run_event) {
  SetupHook hook;
  {
    rt::MutexLock lock(mutex_);
    context_ = context;
    run_event_handler_ = on_run_event;
    for (const auto& def : context->manifest.windows) {
      if (def.create) windows_.push_back(std::make_shared<FakeWindow>(def));
    }
    hook = setup_hook_;
  }
  if (hook) {
    if (auto s = hook(*this); !s) return fail("Failed to setup app: " + s.error());
  }
  {
    rt::MutexLock lock(mutex_);
    running_ = true;
  }
  changed_.notify_all();
  RunEvent ready{RunEventKind::Ready, false};
  if (on_run_event) on_run_event(*this, ready);
  run_after_ready();
  while (true) {
    std::function<void()> fn;
    {
      rt::UniqueLock lock(mutex_);
      changed_.wait(lock, [&] { return exit_code_.has_value() || !queue_.empty(); });
      if (queue_.empty()) break;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
  RunEvent exit_event{RunEventKind::Exit, false};
  if (on_run_event) on_run_event(*this, exit_event);
  rt::MutexLock lock(mutex_);
  running_ = false;
  changed_.notify_all();
  return *exit_code_;
}

std::shared_ptr<Window> FakeShell::get_window(std::string_view label) { return fake_window(label); }

std::shared_ptr<FakeWindow> FakeShell::fake_window(std::string_view label) {
  rt::MutexLock lock(mutex_);
  for (const auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Window>> FakeShell::windows() {
  rt::MutexLock lock(mutex_);
  return {windows_.begin(), windows_.end()};
}

Result<std::shared_ptr<Window>> FakeShell::create_window(const app_context::WindowDefinition& definition) {
  rt::MutexLock lock(mutex_);
  for (const auto& w : windows_) {
    if (w->label() == definition.label) return fail(fmt::format("a window labelled {} already exists", definition.label));
  }
  auto window = std::make_shared<FakeWindow>(definition);
  windows_.push_back(window);
  return std::shared_ptr<Window>(window);
}

void FakeShell::create_startup_windows() {
  for (const auto& def : app_context::window_definitions()) (void)create_window(def);
}

std::unique_ptr<FakeShell> FakeShell::with_startup_windows(FakeShellOptions options) {
  auto shell = std::make_unique<FakeShell>(std::move(options));
  shell->create_startup_windows();
  return shell;
}

void FakeShell::remove_window(std::string_view label) {
  rt::MutexLock lock(mutex_);
  std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
}

std::vector<Screen> FakeShell::screens() {
  rt::MutexLock lock(mutex_);
  return screens_;
}

Result<Point> FakeShell::cursor_position() {
  rt::MutexLock lock(mutex_);
  if (!cursor_) return fail("pointer position unavailable");
  return *cursor_;
}

void FakeShell::set_screens(std::vector<Screen> screens) {
  rt::MutexLock lock(mutex_);
  screens_ = std::move(screens);
}
void FakeShell::set_cursor(std::optional<Point> cursor) {
  rt::MutexLock lock(mutex_);
  cursor_ = cursor;
}

void FakeShell::fail_next(const std::string& operation, std::string error) {
  rt::MutexLock lock(mutex_);
  failures_[operation] = std::move(error);
}

std::optional<std::string> FakeShell::take_failure(const std::string& operation) {
  auto it = failures_.find(operation);
  if (it == failures_.end()) return std::nullopt;
  std::string error = std::move(it->second);
  failures_.erase(it);
  return error;
}

Status FakeShell::emit(std::string_view event, const nlohmann::json& payload) {
  {
    rt::MutexLock lock(mutex_);
    if (auto f = take_failure("emit")) return fail(*f);
    events_.push_back({std::nullopt, std::string(event), payload.dump()});
  }
  changed_.notify_all();
  return {};
}

Status FakeShell::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  {
    rt::MutexLock lock(mutex_);
    if (auto f = take_failure("emit")) return fail(*f);
    events_.push_back({std::string(label), std::string(event), payload.dump()});
  }
  changed_.notify_all();
  return {};
}

Status FakeShell::emit_page_json(std::string_view event, bridge_message::PageJson payload) {
  {
    rt::MutexLock lock(mutex_);
    if (auto f = take_failure("emit")) return fail(*f);
    events_.push_back({std::nullopt, std::string(event), payload.text()});
  }
  changed_.notify_all();
  return {};
}

void FakeShell::activate() {
  rt::MutexLock lock(mutex_);
  ++activations_;
}

Status FakeShell::set_dock_visibility(bool visible) {
  rt::MutexLock lock(mutex_);
  if (auto f = take_failure("dock")) return fail(*f);
  dock_requests_.push_back(visible);
  return {};
}

void FakeShell::exit(int code) {
  {
    rt::MutexLock lock(mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  changed_.notify_all();
}

void FakeShell::post(std::function<void()> fn) {
  {
    rt::MutexLock lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  changed_.notify_all();
}

Status FakeShell::create_tray(TrayDefinition tray, TrayMenuHandler handler) {
  rt::MutexLock lock(mutex_);
  if (auto f = take_failure("tray")) return fail(*f);
  tray_ = std::move(tray);
  tray_handler_ = std::move(handler);
  return {};
}

Result<InstanceRole> FakeShell::register_single_instance(SecondInstanceHandler handler) {
  {
    rt::MutexLock lock(mutex_);
    if (auto f = take_failure("single_instance")) return fail(*f);
    second_instance_handler_ = std::move(handler);
  }
  if (!options_.instance_bus) return InstanceRole::Primary;
  FakeShell* primary = options_.instance_bus->claim(options_.identifier, this);
  if (primary == nullptr) return InstanceRole::Primary;
  primary->deliver_second_instance(options_.args, options_.cwd);
  return InstanceRole::Secondary;
}

void FakeShell::deliver_second_instance(std::vector<std::string> args, std::string cwd) {
  post([this, args = std::move(args), cwd = std::move(cwd)] {
    SecondInstanceHandler handler;
    {
      rt::MutexLock lock(mutex_);
      handler = second_instance_handler_;
    }
    if (handler) handler(*this, args, cwd);
  });
}

void FakeShell::click_tray_item(const std::string& id) {
  post([this, id] {
    TrayMenuHandler handler;
    {
      rt::MutexLock lock(mutex_);
      handler = tray_handler_;
    }
    if (handler) handler(*this, id);
  });
}

void FakeShell::run_on_main(std::function<void()> fn) {
  std::promise<void> done;
  auto future = done.get_future();
  post([&] {
    fn();
    done.set_value();
  });
  future.wait();
}

bool FakeShell::request_close(std::string_view label) {
  auto window = fake_window(label);
  if (!window) return false;
  bool prevented = false;
  run_on_main([&] {
    WindowEventHandler handler;
    {
      rt::MutexLock lock(mutex_);
      handler = window_event_handler_;
    }
    WindowEvent event{WindowEventKind::CloseRequested, false};
    if (handler) handler(*window, event);
    prevented = event.prevent_close;
  });
  if (!prevented) remove_window(label);
  return prevented;
}

void FakeShell::reopen(bool has_visible_windows) {
  run_on_main([&] {
    RunEventHandler handler;
    {
      rt::MutexLock lock(mutex_);
      handler = run_event_handler_;
    }
    RunEvent event{RunEventKind::Reopen, has_visible_windows};
    if (handler) handler(*this, event);
  });
}

Result<std::string> FakeShell::invoke(const InvokeRequest& request) {
  return wait_for_answer([this](const InvokeRequest& r, InvokeReply reply) { dispatch(r, reply); }, request);
}

void FakeShell::post_page_call(InvokeRequest request, InvokeReply reply) {
  rt::Sequence calls;
  {
    rt::MutexLock lock(mutex_);
    auto [found, made] = window_calls_.try_emplace(request.window_label);
    if (made) found->second = runtime_->sequence("window " + request.window_label, kWindowCallQueue);
    calls = found->second;
  }
  post_page_call_job(calls, request.command, [this, request, reply] { dispatch(request, reply); }, reply);
}

void FakeShell::dispatch(const InvokeRequest& request, const InvokeReply& reply) {
  std::shared_ptr<const app_context::ApplicationContext> context;
  InvokeHandler handler;
  {
    rt::MutexLock lock(mutex_);
    context = context_;
    handler = invoke_handler_;
  }
  if (!context) return reply(fail("the application is not running"));
  app_context::CallerIdentity caller{request.window_label, request.webview_label, request.origin.local,
                                     request.origin.url};
  bool answered_later = false;
  auto result = app_context::dispatch_invoke(
      context->access, request.command, caller,
      [&]() -> Result<std::string> {
        if (!handler) return fail(fmt::format("Command {} not found", request.command));
        answered_later = true;
        handler(request, reply);
        return std::string();
      },
      [&](const std::vector<app_context::AccessEntry>&) -> Result<std::string> {
        {
          rt::MutexLock lock(mutex_);
          module_calls_.push_back(request.window_label + ":" + request.command);
        }
        if (auto launched = run_launch_command(request.command, options_.autostart.get(),
                                               options_.relauncher.get(), [this] { quit(); })) {
          return std::move(*launched);
        }
        return std::string("null");
      });
  if (!answered_later) reply(std::move(result));
}

std::vector<EmittedEvent> FakeShell::events() const {
  rt::MutexLock lock(mutex_);
  return events_;
}

std::vector<EmittedEvent> FakeShell::events_named(std::string_view event) const {
  rt::MutexLock lock(mutex_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_) {
    if (e.event == event) out.push_back(e);
  }
  return out;
}

bool FakeShell::wait_for_event(std::string_view event, std::chrono::milliseconds timeout) const {
  rt::UniqueLock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::any_of(events_.begin(), events_.end(), [&](const EmittedEvent& e) { return e.event == event; });
  });
}

bool FakeShell::wait_until_running(std::chrono::milliseconds timeout) const {
  rt::UniqueLock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return running_; });
}

std::vector<std::string> FakeShell::plugins() const {
  rt::MutexLock lock(mutex_);
  std::vector<std::string> names;
  for (const auto& p : plugins_) names.push_back(p.name);
  return names;
}

std::optional<TrayDefinition> FakeShell::tray() const {
  rt::MutexLock lock(mutex_);
  return tray_;
}

std::vector<bool> FakeShell::dock_requests() const {
  rt::MutexLock lock(mutex_);
  return dock_requests_;
}

int FakeShell::activations() const {
  rt::MutexLock lock(mutex_);
  return activations_;
}

std::vector<std::string> FakeShell::module_calls() const {
  rt::MutexLock lock(mutex_);
  return module_calls_;
}

}  // namespace platform::fake
