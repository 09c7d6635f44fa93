#include "platform/fake/screen_capture.hpp"

#include <fmt/core.h>

namespace platform::fake {

void FakeScreenCapture::record(std::string call) { calls_.push_back(std::move(call)); }

NativeJson FakeScreenCapture::unset(const char* what) {
  return {std::nullopt, fmt::format("the fake bridge has no {} arranged", what)};
}

NativeJson FakeScreenCapture::shareable_content_json() {
  std::lock_guard lock(mutex_);
  record("shareable");
  return shareable_ ? *shareable_ : unset("shareable content");
}

NativeFrame FakeScreenCapture::capture_display(std::uint32_t display_id) {
  std::lock_guard lock(mutex_);
  record(fmt::format("display {}", display_id));
  if (auto it = displays_.find(display_id); it != displays_.end()) return it->second;
  NativeFrame none;
  none.error = fmt::format("No display found for display_id={}", display_id);
  return none;
}

NativeFrame FakeScreenCapture::capture_window(std::uint32_t window_id) {
  std::unique_lock lock(mutex_);
  record(fmt::format("window {}", window_id));
  ++held_;
  released_.wait(lock, [&] { return !hold_windows_; });
  --held_;
  if (auto it = windows_.find(window_id); it != windows_.end()) return it->second;
  NativeFrame none;
  none.error = fmt::format("No window found for window_id={}", window_id);
  return none;
}

NativeJson FakeScreenCapture::frontmost_focus_info_json() {
  std::lock_guard lock(mutex_);
  record("focus");
  return focus_ ? *focus_ : unset("focus");
}

NativeJson FakeScreenCapture::installed_apps_json() {
  std::lock_guard lock(mutex_);
  record("apps");
  return apps_ ? *apps_ : unset("application list");
}

NativeJson FakeScreenCapture::app_icon_data_url_json(std::string_view path) {
  std::lock_guard lock(mutex_);
  record("icon " + std::string(path));
  if (auto it = icons_.find(std::string(path)); it != icons_.end()) return it->second;
  return {R"({"icon_data_url":null})", std::nullopt};
}

std::optional<PointerPosition> FakeScreenCapture::pointer_position() {
  std::lock_guard lock(mutex_);
  record("pointer");
  return pointer_;
}

bool FakeScreenCapture::capture_access() {
  std::lock_guard lock(mutex_);
  record("access");
  return access_;
}

Status FakeScreenCapture::request_capture_access() {
  std::lock_guard lock(mutex_);
  record("request");
  if (access_failure_) {
    std::string error = std::move(*access_failure_);
    access_failure_.reset();
    return fail(std::move(error));
  }
  return {};
}

void FakeScreenCapture::set_shareable_content(NativeJson answer) {
  std::lock_guard lock(mutex_);
  shareable_ = std::move(answer);
}

void FakeScreenCapture::set_focus_info(NativeJson answer) {
  std::lock_guard lock(mutex_);
  focus_ = std::move(answer);
}

void FakeScreenCapture::set_installed_apps(NativeJson answer) {
  std::lock_guard lock(mutex_);
  apps_ = std::move(answer);
}

void FakeScreenCapture::set_icon(std::string path, NativeJson answer) {
  std::lock_guard lock(mutex_);
  icons_[std::move(path)] = std::move(answer);
}

void FakeScreenCapture::set_display_frame(std::uint32_t display_id, NativeFrame frame) {
  std::lock_guard lock(mutex_);
  displays_[display_id] = std::move(frame);
}

void FakeScreenCapture::set_window_frame(std::uint32_t window_id, NativeFrame frame) {
  std::lock_guard lock(mutex_);
  windows_[window_id] = std::move(frame);
}

void FakeScreenCapture::set_pointer(std::optional<PointerPosition> position) {
  std::lock_guard lock(mutex_);
  pointer_ = position;
}

void FakeScreenCapture::set_access(bool granted) {
  std::lock_guard lock(mutex_);
  access_ = granted;
}

void FakeScreenCapture::fail_next_access_request(std::string error) {
  std::lock_guard lock(mutex_);
  access_failure_ = std::move(error);
}

void FakeScreenCapture::hold_window_captures() {
  std::lock_guard lock(mutex_);
  hold_windows_ = true;
}

void FakeScreenCapture::release_window_captures() {
  {
    std::lock_guard lock(mutex_);
    hold_windows_ = false;
  }
  released_.notify_all();
}

int FakeScreenCapture::held_window_captures() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::vector<std::string> FakeScreenCapture::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

NativeFrame FakeScreenCapture::solid_frame(std::uint32_t width, std::uint32_t height, std::uint8_t r,
                                           std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  NativeFrame frame;
  frame.width = width;
  frame.height = height;
  frame.data = byte_buffer::ByteBuffer::for_overwrite(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < frame.data.size(); i += 4) {
    frame.data[i] = b;
    frame.data[i + 1] = g;
    frame.data[i + 2] = r;
    frame.data[i + 3] = a;
  }
  return frame;
}

}  // namespace platform::fake
