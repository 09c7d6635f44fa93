#include "asr/cloud/hotwords.hpp"

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/logging.hpp"
#include "base/unicode_text.hpp"

namespace asr::cloud {

std::optional<std::string> terms_to_hotwords_json(const std::vector<std::string>& terms) {
  std::unordered_set<std::string_view> taken;
  std::vector<std::string_view> kept;
  for (const auto& term : terms) {
    std::string_view t = unicode_text::trim(term);
    if (t.empty() || !taken.insert(t).second) continue;
    kept.push_back(t);
  }
  if (kept.empty()) return std::nullopt;
  if (kept.size() > kMaxHotwords) {
    logging::warn("[Hotwords] Truncating hotwords from {} to {} entries", kept.size(), kMaxHotwords);
    kept.resize(kMaxHotwords);
  }
  nlohmann::json words = nlohmann::json::array();
  for (auto t : kept) words.push_back({{"word", std::string(t)}});
  nlohmann::json doc = {{"hotwords", std::move(words)}};
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace asr::cloud
