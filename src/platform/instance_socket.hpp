#pragma once
// Single instance on Linux: the first process listens on an owner-only Unix
// socket in the user's runtime directory; a later launch hands its arguments
// over that socket and exits.
//
// Wire format, one request per connection: a JSON object on one line,
// {"args": [<argv strings>], "cwd": "<working directory>"}, answered by "ok\n".
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_input.hpp"
#include "base/result.hpp"
#include "rt/runtime.hpp"

namespace platform::instance_socket {

// What a second launch hands to the running process.
struct Launch {
  std::vector<std::string> args;  // program name first, as the launch saw it
  std::string cwd;
  bool operator==(const Launch&) const = default;
};

// A request larger than this is refused: arguments are short, a flood is not.
inline constexpr std::size_t kMaxRequestBytes = json_input::kInstanceRequest.max_bytes;

std::string encode_request(const Launch& launch);
// Texts that are not valid UTF-8 arrive with replacement characters. Read
// within the instance-request limits (json_input), straight into the launch.
Result<Launch> decode_request(std::string_view line);

// $XDG_RUNTIME_DIR/<file_name>; without that variable a private directory
// /tmp/plinva-<uid> is made (0700, refused when owned by someone else or a link).
Result<std::filesystem::path> default_socket_path(std::string_view file_name);
// The edition's socket name, so both editions can run side by side.
std::string_view default_socket_name();

// Runs the handler for every accepted launch from the same user, each
// connection as a job of the runtime with its own time limit (so a slow
// client holds up no other launch), so the handler must be thread-safe.
// The destructor stops accepting and waits for the connections being served.
class Listener {
 public:
  using Handler = std::function<void(Launch)>;
  virtual ~Listener() = default;
  virtual const std::filesystem::path& path() const = 0;
};

// The result of claiming the instance: either this process is the first and
// listens, or the running one has received `launch`.
struct Forwarded {};
using Claim = std::variant<std::unique_ptr<Listener>, Forwarded>;

// Connects to a running instance and hands it `launch`; when none answers
// (no socket, or a stale one left by a crash) binds the socket and listens.
// A listener serves its connections on `runtime`, which outlives it.
Result<Claim> claim(const std::filesystem::path& socket_path, const Launch& launch,
                    Listener::Handler handler, rt::Runtime& runtime);

// Only the client half: true when a running instance took the launch.
Result<bool> forward(const std::filesystem::path& socket_path, const Launch& launch);

}  // namespace platform::instance_socket
