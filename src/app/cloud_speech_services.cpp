#include "app/cloud_speech_services.hpp"

#include "asr/cloud/hotwords.hpp"

using recording::RecordingServices;

namespace cloud_speech_services {

void add_to(RecordingServices& services) {
  services.terms_to_hotwords_json = [](const std::vector<std::string>& terms) {
    return asr::cloud::terms_to_hotwords_json(terms).value_or("");
  };
}

}  // namespace cloud_speech_services
