#include "asr/recognition_session.hpp"

#include "config/asr_catalog.hpp"

namespace asr {

AsrEngineConfig create_asr_config(std::optional<std::string> language, const std::string& model_id) {
  AsrEngineConfig config;
  config.provider = ::config::asr_catalog::id_of(::config::asr_catalog::Service::LocalSenseVoice);
  config.engine = "local-onnx";
  config.model_path = model_id;
  config.model = model_id;
  config.language = std::move(language);
  config.sample_rate = 48000;
  config.intra_threads = 4;
  config.use_coreml = true;
  return config;
}

}  // namespace asr
