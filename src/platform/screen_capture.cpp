#include "platform/screen_capture.hpp"

namespace platform {

namespace {

class Unavailable final : public ScreenCaptureBridge {
 public:
  explicit Unavailable(std::string reason) : reason_(std::move(reason)) {}

  NativeJson shareable_content_json() override { return json_error(); }
  NativeFrame capture_display(std::uint32_t) override { return frame_error(); }
  NativeFrame capture_window(std::uint32_t) override { return frame_error(); }
  NativeJson frontmost_focus_info_json() override { return json_error(); }
  NativeJson installed_apps_json() override { return json_error(); }
  NativeJson app_icon_data_url_json(std::string_view) override { return json_error(); }
  std::optional<PointerPosition> pointer_position() override { return std::nullopt; }
  bool capture_access() override { return false; }
  Status request_capture_access() override { return fail(reason_); }

 private:
  NativeJson json_error() const { return {std::nullopt, reason_}; }
  NativeFrame frame_error() const {
    NativeFrame frame;
    frame.error = reason_;
    return frame;
  }
  std::string reason_;
};

}  // namespace

std::shared_ptr<ScreenCaptureBridge> unavailable_screen_capture(std::string reason) {
  return std::make_shared<Unavailable>(std::move(reason));
}

}  // namespace platform
