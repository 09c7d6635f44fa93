#include "support/fake_speech.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>

namespace test_support {

FakeSpeechService::FakeSpeechService(std::vector<std::string> transcripts) {
  if (transcripts.empty()) transcripts.emplace_back();
  auto sessions = std::make_shared<std::atomic<std::size_t>>(0);
  server_.set_script([transcripts = std::move(transcripts), sessions](WsSession& s) {
    const std::size_t n = sessions->fetch_add(1);
    const std::string& transcript = transcripts[std::min(n, transcripts.size() - 1)];
    const std::string final_tokens =
        nlohmann::json{{"tokens", {{{"text", transcript}, {"is_final", true}}, {{"text", "<fin>"}, {"is_final", true}}}}}
            .dump();
    while (auto frame = s.receive()) {
      if (frame->opcode == WsFrame::Close) {
        s.send_close(1000);
        return;
      }
      if (frame->opcode == WsFrame::Text && frame->payload.find("\"finalize\"") != std::string::npos) {
        s.send_text(final_tokens);
      }
    }
  });
}

void FakeSpeechService::configure(nlohmann::json& config) const {
  config["asr"]["provider"] = "soniox";
  config["asr"]["soniox"] = {{"enabled", true},
                             {"api_key", "test-key"},
                             {"endpoint", server_.url("/transcribe-websocket")},
                             {"model", "stt-rt-v5"}};
}

}  // namespace test_support

namespace test_support {

namespace {

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// The value of `key="…"` in a Content-Disposition line.
std::optional<std::string> disposition_value(std::string_view line, std::string_view key) {
  const std::string needle = std::string(key) + "=\"";
  for (auto at = line.find(needle); at != std::string_view::npos; at = line.find(needle, at + 1)) {
    if (at > 0 && line[at - 1] != ' ' && line[at - 1] != ';') continue;
    auto start = at + needle.size();
    auto end = line.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(start, end - start));
  }
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::vector<FormPart> form_parts(const RecordedRequest& request) {
  const std::string type = request.header("content-type");
  constexpr std::string_view kMarker = "boundary=";
  auto at = type.find(kMarker);
  if (lower(type).rfind("multipart/form-data", 0) != 0 || at == std::string::npos) return {};
  std::string boundary = type.substr(at + kMarker.size());
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  std::string_view body = request.body;
  std::vector<FormPart> parts;
  auto pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") return {};
    pos += 2;
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return {};
    FormPart part;
    std::string_view head = body.substr(pos, head_end - pos);
    for (std::size_t line_start = 0; line_start <= head.size();) {
      auto line_end = std::min(head.find("\r\n", line_start), head.size());
      std::string_view line = head.substr(line_start, line_end - line_start);
      const std::string name = lower(line.substr(0, line.find(':')));
      std::string_view value = line.find(':') == std::string_view::npos ? "" : trim_line(line.substr(line.find(':') + 1));
      if (name == "content-disposition") {
        part.name = disposition_value(value, "name").value_or("");
        part.filename = disposition_value(value, "filename");
      } else if (name == "content-type") {
        part.content_type = value;
      }
      line_start = line_end + 2;
    }
    auto data_start = head_end + 4;
    auto next = body.find("\r\n" + delimiter, data_start);
    if (next == std::string_view::npos) return {};
    part.data = body.substr(data_start, next - data_start);
    parts.push_back(std::move(part));
    pos = next + 2;
  }
  return {};
}

const FormPart* find_part(const std::vector<FormPart>& parts, std::string_view name) {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

FakeTranscriptionService::FakeTranscriptionService(std::vector<std::string> transcripts) {
  if (transcripts.empty()) transcripts.emplace_back();
  auto served = std::make_shared<std::atomic<std::size_t>>(0);
  server_.on(std::string(kPath), [transcripts = std::move(transcripts), served](HttpExchange& ex) {
    const Headers json = {{"Content-Type", "application/json"}};
    auto parts = form_parts(ex.request());
    const FormPart* file = find_part(parts, "file");
    const FormPart* model = find_part(parts, "model");
    if (ex.request().method != "POST" || !file || !file->filename || file->data.empty() || !model ||
        model->data.empty()) {
      ex.respond(400,
                 nlohmann::json{{"error", {{"message", "expected a multipart upload with file and model"},
                                           {"type", "invalid_request_error"}}}}
                     .dump(),
                 json);
      return;
    }
    const std::size_t n = served->fetch_add(1);
    ex.respond(200, nlohmann::json{{"text", transcripts[std::min(n, transcripts.size() - 1)]}}.dump(), json);
  });
}

void FakeTranscriptionService::configure(nlohmann::json& config) const {
  config["asr"]["provider"] = kProviderId;
  config["asr"]["custom_providers"] = {{{"id", kProviderId},
                                        {"name", "Office"},
                                        {"enabled", true},
                                        {"endpoint", endpoint()},
                                        {"api_key", "test-key"},
                                        {"model", kModel},
                                        {"models", {kModel}}}};
}

std::vector<std::vector<FormPart>> FakeTranscriptionService::uploads() const {
  std::vector<std::vector<FormPart>> out;
  for (const auto& request : server_.requests(std::string(kPath))) out.push_back(form_parts(request));
  return out;
}

}  // namespace test_support
