#include "platform/bridge_message.hpp"

#include <fmt/core.h>

#include <limits>

#include "base/json_input.hpp"

namespace platform::bridge_message {
namespace {

constexpr std::string_view kInvalid = "Invalid bridge message: ";
constexpr std::string_view kNotAnObject = "not an object";
constexpr std::string_view kBadId = "\"id\" must be a positive integer";
constexpr std::string_view kBadCmd = "\"cmd\" must be a non-empty string";
constexpr std::string_view kBadArgs = "\"args\" must be an object";

// What the core sends to pages is its own JSON; it is still re-encoded, and
// held to the nesting limit, so nothing but one JSON value reaches a script.
constexpr json_input::Limits kPayloadLimits = json_input::kOwnJson;

// The id is read from this much of a refused message, where bridge.js puts it.
constexpr std::size_t kIdPrefixBytes = 64;

// Reads the three fields of a request straight from the text: "args" is
// written back as compact text while it is read, other members are skipped.
// Repeated members keep the last one, as a JSON object does.
class RequestReader final : public json_input::Events {
 public:
  // `id_only`: stops as soon as a top-level "id" has been read.
  // `message_size`: compact arguments are never longer than the message, so
  // one allocation of that size holds them without growing.
  RequestReader(bool id_only, std::size_t message_size) : id_only_(id_only), message_size_(message_size) {}

  bool null() override {
    if (depth_ == 1 && field_ == Field::Args) {
      args_ = Args::Null;
      return true;
    }
    return other([](auto& w) { return w.null(); });
  }
  bool boolean(bool v) override {
    return other([v](auto& w) { return w.boolean(v); });
  }
  bool integer(std::int64_t v) override {
    return other([v](auto& w) { return w.integer(v); });
  }
  bool unsigned_integer(std::uint64_t v) override {
    if (depth_ == 1 && field_ == Field::Id) {
      id_ = v;
      return !id_only_;
    }
    return other([v](auto& w) { return w.unsigned_integer(v); });
  }
  bool floating(double v, std::string_view text) override {
    return other([v, text](auto& w) { return w.floating(v, text); });
  }
  bool string(std::string& v) override {
    if (depth_ == 1 && field_ == Field::Cmd) {
      cmd_ = std::move(v);
      return true;
    }
    return other([&v](auto& w) { return w.string(v); });
  }
  bool key(std::string& k) override {
    if (depth_ == 1) {
      field_ = k == "id" ? Field::Id : k == "cmd" ? Field::Cmd : k == "args" ? Field::Args : Field::Other;
      return true;
    }
    return !writer_ || writer_->key(k);
  }
  bool begin_object() override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && field_ == Field::Args) {
      args_json_.clear();
      args_json_.reserve(message_size_);
      writer_.emplace(args_json_);
      args_ = Args::Object;
    } else if (depth_ == 1) {
      spoil();
    }
    ++depth_;
    return !writer_ || writer_->begin_object();
  }
  bool end_object() override {
    return leave([](auto& w) { return w.end_object(); });
  }
  bool begin_array() override {
    if (depth_ == 0) return refuse(std::string(kNotAnObject));
    if (depth_ == 1) spoil();
    ++depth_;
    return !writer_ || writer_->begin_array();
  }
  bool end_array() override {
    return leave([](auto& w) { return w.end_array(); });
  }

  Result<Request> request() {
    if (!id()) return fail(std::string(kBadId));
    if (cmd_.empty()) return fail(std::string(kBadCmd));
    if (args_ == Args::Invalid) return fail(std::string(kBadArgs));
    Request out;
    out.id = id_;
    out.cmd = std::move(cmd_);
    if (args_ == Args::Object) {
      if (args_json_.capacity() > 2 * args_json_.size()) args_json_.shrink_to_fit();
      out.args_json = std::move(args_json_);
    }
    return out;
  }

  std::optional<std::uint64_t> id() const { return id_ != 0 ? std::optional(id_) : std::nullopt; }

 private:
  enum class Field { Other, Id, Cmd, Args };
  enum class Args { Absent, Null, Object, Invalid };

  // A top-level value of a kind its field does not take spoils the field.
  void spoil() {
    switch (field_) {
      case Field::Id: id_ = 0; break;
      case Field::Cmd: cmd_.clear(); break;
      case Field::Args: args_ = Args::Invalid; break;
      case Field::Other: break;
    }
  }

  // A value that no field takes as it is: spoils a top-level field, is
  // written when it lies inside "args", skipped anywhere else.
  template <class Write>
  bool other(Write write) {
    if (depth_ == 0) return refuse(std::string(kNotAnObject));
    if (depth_ == 1) {
      spoil();
      return true;
    }
    return !writer_ || write(*writer_);
  }

  template <class Write>
  bool leave(Write write) {
    --depth_;
    bool go_on = !writer_ || write(*writer_);
    if (depth_ == 1) writer_.reset();
    return go_on;
  }

  bool id_only_;
  std::size_t message_size_;
  int depth_ = 0;
  Field field_ = Field::Other;
  std::uint64_t id_ = 0;  // 0: none, or not a positive integer
  std::string cmd_;       // empty: none, or not a non-empty string
  Args args_ = Args::Absent;
  std::string args_json_;
  std::optional<json_input::CompactWriter> writer_;
};

}  // namespace

Result<std::string> script_literal(std::string_view json_text) {
  auto literal = json_input::compact(json_text, kPayloadLimits, /*for_script=*/true);
  if (!literal) return fail(fmt::format("Invalid JSON for the page: {}", literal.error()));
  return literal;
}

Result<Request> parse_request(std::string_view message) {
  RequestReader reader(/*id_only=*/false, message.size());
  if (auto read = json_input::read_events(message, json_input::kPageMessage, reader); !read) {
    return fail(fmt::format("{}{}", kInvalid, read.error()));
  }
  auto request = reader.request();
  if (!request) return fail(fmt::format("{}{}", kInvalid, request.error()));
  return request;
}

std::optional<std::uint64_t> refused_request_id(std::string_view message) {
  if (message.size() > json_input::kPageMessage.max_bytes) {
    // Too large to read at all: only a leading "id" member, cut at the comma
    // that ends it so that no digit of it is lost.
    std::size_t comma = message.substr(0, kIdPrefixBytes).find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    message = message.substr(0, comma + 1);
  }
  RequestReader reader(/*id_only=*/true, 0);
  (void)json_input::read_events(message, json_input::kPageMessage, reader);
  return reader.id();
}

Result<std::string> resolve_ok_script(std::uint64_t id, std::string_view result_json) {
  auto payload = script_literal(result_json.empty() ? std::string_view("null") : result_json);
  if (!payload) return fail(payload.error());
  return fmt::format("window.__plinva_resolve({}, true, {});", id, *payload);
}

std::string resolve_error_script(std::uint64_t id, std::string_view error) {
  return fmt::format("window.__plinva_resolve({}, false, {});", id, json_input::quote(error, /*for_script=*/true));
}

Result<std::string> emit_script(std::string_view name, std::string_view payload_json) {
  auto payload = PageJson::checked(payload_json.empty() ? std::string_view("null") : payload_json);
  if (!payload) return fail(payload.error());
  return emit_script(name, *payload);
}

Result<PageJson> PageJson::checked(std::string_view json_text) {
  auto literal = script_literal(json_text);
  if (!literal) return fail(literal.error());
  return PageJson(std::move(*literal));
}

PageJson PageJson::from_own_writer(std::string json_text) {
  if (json_text.empty()) return PageJson("null");
  // In valid JSON these two can only stand inside strings, where their
  // escapes mean the same.
  constexpr std::string_view kLead = "\xE2\x80";
  std::size_t at = json_text.find(kLead);
  if (at == std::string::npos) return PageJson(std::move(json_text));
  std::string out;
  out.reserve(json_text.size() + 16);
  std::size_t from = 0;
  for (; at != std::string::npos; at = json_text.find(kLead, at + 1)) {
    if (at + 2 >= json_text.size()) break;
    const auto last = static_cast<unsigned char>(json_text[at + 2]);
    if (last != 0xA8 && last != 0xA9) continue;
    out.append(json_text, from, at - from);
    out += last == 0xA8 ? "\\u2028" : "\\u2029";
    from = at + 3;
  }
  out.append(json_text, from, std::string::npos);
  return PageJson(std::move(out));
}

std::string emit_script(std::string_view name, const PageJson& payload) {
  const std::string quoted = json_input::quote(name, /*for_script=*/true);
  constexpr std::string_view kOpen = "window.__plinva_emit(", kComma = ", ", kClose = ");";
  std::string script;
  script.reserve(kOpen.size() + quoted.size() + kComma.size() + payload.text().size() + kClose.size());
  script.append(kOpen).append(quoted).append(kComma).append(payload.text()).append(kClose);
  return script;
}

}  // namespace platform::bridge_message
