#pragma once
// A screen-capture bridge that answers what a test arranged and records what
// it was asked. Thread-safe.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen_capture.hpp"

namespace platform::fake {

class FakeScreenCapture final : public ScreenCaptureBridge {
 public:
  NativeJson shareable_content_json() override;
  NativeFrame capture_display(std::uint32_t display_id) override;
  NativeFrame capture_window(std::uint32_t window_id) override;
  NativeJson frontmost_focus_info_json() override;
  NativeJson installed_apps_json() override;
  NativeJson app_icon_data_url_json(std::string_view path) override;
  std::optional<PointerPosition> pointer_position() override;
  bool capture_access() override;
  Status request_capture_access() override;

  // --- arranged by the test ---
  // Answers as given; unset ones answer an error naming the call.
  void set_shareable_content(NativeJson answer);
  void set_focus_info(NativeJson answer);
  void set_installed_apps(NativeJson answer);
  // A path without an icon answers {"icon_data_url":null}.
  void set_icon(std::string path, NativeJson answer);
  // An id without a frame answers "No display found for display_id={}" or
  // "No window found for window_id={}".
  void set_display_frame(std::uint32_t display_id, NativeFrame frame);
  void set_window_frame(std::uint32_t window_id, NativeFrame frame);
  void set_pointer(std::optional<PointerPosition> position);
  void set_access(bool granted);
  // The next access request fails with this text.
  void fail_next_access_request(std::string error);
  // Window captures wait until released (a slow window).
  void hold_window_captures();
  void release_window_captures();
  // Window captures waiting on the hold now.
  int held_window_captures() const;

  // Every call in order: "shareable", "display <id>", "window <id>",
  // "focus", "apps", "icon <path>", "pointer", "access", "request".
  std::vector<std::string> calls() const;

  // A frame of one colour, in the bridge's byte order.
  static NativeFrame solid_frame(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                                 std::uint8_t b, std::uint8_t a = 255);

 private:
  void record(std::string call);
  static NativeJson unset(const char* what);

  mutable std::mutex mutex_;
  std::condition_variable_any released_;
  std::vector<std::string> calls_;
  std::optional<NativeJson> shareable_;
  std::optional<NativeJson> focus_;
  std::optional<NativeJson> apps_;
  std::map<std::string, NativeJson> icons_;
  std::map<std::uint32_t, NativeFrame> displays_;
  std::map<std::uint32_t, NativeFrame> windows_;
  std::optional<PointerPosition> pointer_;
  bool access_ = true;
  std::optional<std::string> access_failure_;
  bool hold_windows_ = false;
  int held_ = 0;
};

}  // namespace platform::fake
