#pragma once
// The parts of the program that start-up makes, published as they are made:
// the application state with the recording's session and local recognition
// (the app-state step), then the shell the state is handed to and the
// recording application built on it. The program's other parts are made
// before start-up and find these here when they act.
#include <memory>

#include "recording/recording_context.hpp"
#include "rt/mutex.hpp"

namespace asr::onnx_adapter {
class DownloadStateCell;
class OnnxAsrAdapter;
}  // namespace asr::onnx_adapter
namespace config {
struct AppState;
}
namespace platform {
class Shell;
}
namespace recording {
class Session;
}

namespace app_services {

// Local recognition as start-up makes it with the application state: the
// adapter, whose model manager reports its downloads into `download_state`.
struct LocalRecognition {
  std::shared_ptr<asr::onnx_adapter::DownloadStateCell> download_state;
  std::shared_ptr<asr::onnx_adapter::OnnxAsrAdapter> adapter;
};
LocalRecognition make_local_recognition();

// Each part is none before it is made. Thread-safe.
class Running {
 public:
  struct WithState {
    std::shared_ptr<config::AppState> state;
    std::shared_ptr<recording::Session> session;
    LocalRecognition local;
  };
  void publish_state(WithState made);
  void publish_shell(platform::Shell* shell);
  void publish_recording(recording::AppHandle app);

  std::shared_ptr<config::AppState> state() const;
  std::shared_ptr<recording::Session> session() const;
  std::shared_ptr<asr::onnx_adapter::OnnxAsrAdapter> onnx_adapter() const;
  // The shell the state was handed to; the commands and events act on it.
  platform::Shell* shell() const;
  recording::AppHandle recording_app() const;

 private:
  mutable rt::Mutex mutex_;
  WithState made_ GUARDED_BY(mutex_);
  platform::Shell* shell_ GUARDED_BY(mutex_) = nullptr;
  recording::AppHandle recording_ GUARDED_BY(mutex_);
};

}  // namespace app_services
