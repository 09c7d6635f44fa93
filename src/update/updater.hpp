#pragma once
// The updater: reads a JSON feed, compares its version with ours, downloads a
// package and installs it only when its minisign (Ed25519) signature verifies
// against the build's public key. Feed and package come through the shared
// HTTP client, on the proxy setting and the trusted roots of every request.
//
// Feed: {"version": "1.2.3", "notes": "...", "pub_date": "RFC 3339",
//        "platforms": {"linux-x86_64": {"url": "...", "signature": "..."}}}
// where "signature" is the base64 text of a minisign signature file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace net {
class HttpClient;
class Network;
}

namespace updater {

inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct Release {
  std::string version;
  std::optional<std::string> date;  // as the feed gives it
  std::optional<std::string> body;
  std::string url;
  std::string signature;  // base64 minisign signature file
};

// The plug-in's settings from the application context.
struct UpdaterConfig {
  std::string pubkey;  // base64 minisign public key file
  std::vector<std::string> endpoints;
};

// Checks `data` against a minisign signature with a minisign public key (both
// base64 of their files, as in the feed and the settings). Both the signature
// and the global signature over the trusted comment must verify.
Status verify_signature(std::string_view data, std::string_view signature_b64, std::string_view pubkey_b64);

// Called with the verified package bytes.
using Installer = std::function<Status(const Release&, const std::string& package)>;
// Called for every received piece of a package, in order: its length and the
// total length the server announced, if any.
using ChunkCallback = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

// Immutable once built; may be used from any thread.
class Updater {
 public:
  // The feed's release when it is newer than the running version.
  Result<std::optional<Release>> check() const;
  // Downloads, verifies, then hands the package to `install`; a package whose
  // signature does not verify is never handed on.
  Status download_and_install(const Release& release, const Installer& install,
                              const ChunkCallback& on_chunk = {}) const;

 private:
  friend class UpdaterBuilder;
  net::HttpClient client() const;
  UpdaterConfig config_;
  std::string current_version_;
  std::shared_ptr<net::Network> network_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// Used by one thread while it is filled.
class UpdaterBuilder {
 public:
  // Feed and package come through `network`; none: the process's network.
  UpdaterBuilder(UpdaterConfig config, std::string current_version, std::shared_ptr<net::Network> network = nullptr);
  // Fails for an address that is not an absolute http(s) URL, or plain http to
  // anything but the local machine.
  Status endpoints(std::vector<std::string> urls);
  // Fails for a name or value that an HTTP request cannot carry.
  Status header(std::string name, std::string value);
  Result<Updater> build() &&;

 private:
  Updater updater_;
};

// Whether `url` is an address updates may come from: https, or http to loopback.
Status check_update_url(std::string_view url);

// --- installing over the running program ---
// The package of this platform is the program's executable itself (the front
// end is inside it).

// `program` when this user may replace it in place; none for a program that
// the system's package manager installed (below /usr, /bin, /sbin or /lib)
// or one whose folder the user cannot write.
std::optional<std::filesystem::path> self_replaceable_program(const std::filesystem::path& program);
// Writes the package beside `program` (mode 0755), syncs it and renames it
// over `program` in one step, so that a crash leaves the old program or the
// new one, never half of one. Refuses a package that is not an executable of
// this system (ELF).
Installer replace_program_installer(std::filesystem::path program);

}  // namespace updater
