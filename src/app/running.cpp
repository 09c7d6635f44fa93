#include "app/running.hpp"

#include "asr/model_manager.hpp"
#include "asr/onnx_adapter.hpp"

namespace app_services {

LocalRecognition make_local_recognition() {
  LocalRecognition made;
  made.download_state = std::make_shared<asr::onnx_adapter::DownloadStateCell>();
  made.adapter = std::make_shared<asr::onnx_adapter::OnnxAsrAdapter>(made.download_state);
  return made;
}

void Running::publish_state(WithState made) {
  rt::MutexLock lock(mutex_);
  made_ = std::move(made);
}

void Running::publish_shell(platform::Shell* shell) {
  rt::MutexLock lock(mutex_);
  shell_ = shell;
}

void Running::publish_recording(recording::AppHandle app) {
  rt::MutexLock lock(mutex_);
  recording_ = std::move(app);
}

std::shared_ptr<config::AppState> Running::state() const {
  rt::MutexLock lock(mutex_);
  return made_.state;
}

std::shared_ptr<recording::Session> Running::session() const {
  rt::MutexLock lock(mutex_);
  return made_.session;
}

std::shared_ptr<asr::onnx_adapter::OnnxAsrAdapter> Running::onnx_adapter() const {
  rt::MutexLock lock(mutex_);
  return made_.local.adapter;
}

platform::Shell* Running::shell() const {
  rt::MutexLock lock(mutex_);
  return shell_;
}

recording::AppHandle Running::recording_app() const {
  rt::MutexLock lock(mutex_);
  return recording_;
}

}  // namespace app_services
