#include "update/updater.hpp"

#include <fmt/core.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "shell/app_context.hpp"

namespace updater {

namespace {

constexpr std::chrono::seconds kFeedTimeout{30};
constexpr std::chrono::seconds kPackageTimeout{600};
constexpr std::chrono::seconds kConnectTimeout{15};
constexpr long kMaxRedirects = 5;
constexpr std::size_t kMaxFeedBytes = 1 << 20;
constexpr std::size_t kMaxPackageBytes = std::size_t{1} << 30;

constexpr std::size_t kKeyIdLen = 8;
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";

Result<std::string> base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        " \r\n\t", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail("invalid base64");
  }
  out.resize(len);
  return out;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

struct PublicKey {
  std::array<unsigned char, kKeyIdLen> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

Result<PublicKey> parse_public_key(std::string_view pubkey_b64) {
  auto file = base64_decode(pubkey_b64);
  if (!file) return fail("the update public key is not base64");
  auto lines = lines_of(*file);
  if (lines.size() < 2) return fail("the update public key is malformed");
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 2 + kKeyIdLen + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed") {
    return fail("the update public key is malformed");
  }
  PublicKey key;
  std::copy_n(raw->begin() + 2, kKeyIdLen, key.key_id.begin());
  std::copy_n(raw->begin() + 2 + kKeyIdLen, crypto_sign_PUBLICKEYBYTES, key.key.begin());
  return key;
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

struct Response {
  long status = 0;
  std::string body;
};

// One GET through the shared HTTP client, so it follows the proxy setting and
// the trusted roots; the body is kept up to `limit` bytes.
Result<Response> http_get(const net::HttpClient& client, const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                          std::chrono::seconds timeout, std::size_t limit, const ChunkCallback* on_chunk = nullptr) {
  net::HttpRequest request;
  request.url = url;
  for (const auto& [name, value] : headers) request.headers.push_back({name, value});
  request.timeout = timeout;
  request.connect_timeout = kConnectTimeout;
  request.max_redirects = kMaxRedirects;
  // A redirect may not leave TLS for plain HTTP.
  request.keep_tls_on_redirect = true;
  request.app_headers = false;
  std::optional<std::uint64_t> total;
  request.on_head = [&total](const net::HttpResponseHead& head) {
    const std::string length = net::header_value(head.headers, "content-length").value_or("");
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), value);
    if (!length.empty() && ec == std::errc() && end == length.data() + length.size()) total = value;
  };
  request.max_body_bytes = limit;
  std::string body;
  request.on_body = [&](std::string_view piece) {
    if (on_chunk != nullptr && *on_chunk) (*on_chunk)(piece.size(), total);
    body.append(piece);
    return true;
  };
  auto answer = client.send(request);
  if (!answer) return fail(fmt::format("request to {} failed: {}", url, answer.error().message));
  return Response{answer->status, std::move(body)};
}

std::optional<std::string> optional_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Status check_update_url(std::string_view url) {
  auto parts = net::url::parse(url, net::url::Schemes::Known);
  if (!parts) return fail(fmt::format("invalid URL: {}", url));
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http" && is_loopback_host(parts->host)) return {};
  return fail(fmt::format("updates must come over https: {}", url));
}

Status verify_signature(std::string_view data, std::string_view signature_b64, std::string_view pubkey_b64) {
  if (sodium_init() < 0) return fail("the signature library could not start");
  auto key = parse_public_key(pubkey_b64);
  if (!key) return fail(key.error());
  auto file = base64_decode(signature_b64);
  if (!file) return fail("the update signature is not base64");
  auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[2].starts_with(kTrustedCommentPrefix)) return fail("the update signature is malformed");
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!sig || sig->size() != 2 + kKeyIdLen + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES) {
    return fail("the update signature is malformed");
  }
  std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return fail("the update signature uses an unknown algorithm");
  if (!std::equal(key->key_id.begin(), key->key_id.end(), sig->begin() + 2)) {
    return fail("the update was signed with another key");
  }
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 2 + kKeyIdLen);
  bool ok = false;
  if (algorithm == "ED") {
    // Signed over the BLAKE2b-512 digest of the file.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    ok = crypto_sign_verify_detached(signature, digest, sizeof digest, key->key.data()) == 0;
  } else {
    ok = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     key->key.data()) == 0;
  }
  if (!ok) return fail("the update signature does not verify");
  std::string trusted = lines[2].substr(kTrustedCommentPrefix.size());
  std::string signed_comment(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  signed_comment += trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key->key.data()) != 0) {
    return fail("the update signature's trusted comment does not verify");
  }
  return {};
}

UpdaterBuilder::UpdaterBuilder(UpdaterConfig config, std::string current_version,
                               std::shared_ptr<net::Network> network) {
  updater_.network_ = std::move(network);
  updater_.config_ = std::move(config);
  updater_.current_version_ = std::move(current_version);
}

Status UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  for (const auto& url : urls) {
    if (auto ok = check_update_url(url); !ok) return ok;
  }
  updater_.config_.endpoints = std::move(urls);
  return {};
}

Status UpdaterBuilder::header(std::string name, std::string value) {
  bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
  bool value_ok = std::none_of(value.begin(), value.end(), [](unsigned char c) { return c == '\r' || c == '\n' || c == 0; });
  if (!name_ok || !value_ok) return fail(fmt::format("invalid header: {}", name));
  updater_.headers_.emplace_back(std::move(name), std::move(value));
  return {};
}

Result<Updater> UpdaterBuilder::build() && {
  if (updater_.config_.endpoints.empty()) return fail("no update endpoint configured");
  if (auto key = parse_public_key(updater_.config_.pubkey); !key) return fail(key.error());
  if (auto v = app_context::SemVer::parse(updater_.current_version_); !v) return fail(v.error());
  return std::move(updater_);
}

// The client of the moment: a change of the proxy setting applies to the next request.
net::HttpClient Updater::client() const { return (network_ ? *network_ : net::process_network()).client(); }

Result<std::optional<Release>> Updater::check() const {
  auto current = app_context::SemVer::parse(current_version_);
  if (!current) return fail(current.error());
  std::string last_error = "no update endpoint configured";
  for (const auto& endpoint : config_.endpoints) {
    auto response = http_get(client(), endpoint, headers_, kFeedTimeout, kMaxFeedBytes);
    if (!response) {
      last_error = response.error();
      continue;
    }
    if (response->status == 204) return std::optional<Release>();
    if (response->status != 200) {
      last_error = fmt::format("the update feed {} answered with status {}", endpoint, response->status);
      continue;
    }
    auto read = json_input::parse(response->body, json_input::kServiceReply);
    if (!read) return fail(fmt::format("the update feed is not JSON: {}", read.error()));
    const nlohmann::json& feed = *read;
    if (!feed.is_object()) return fail("the update feed is not a JSON object");
    auto version_text = optional_text(feed, "version");
    if (!version_text) return fail("the update feed has no version");
    std::string_view v = *version_text;
    if (v.starts_with('v')) v.remove_prefix(1);
    auto version = app_context::SemVer::parse(v);
    if (!version) return fail(fmt::format("the update feed's version is invalid: {}", *version_text));
    if (compare(*version, *current) <= 0) return std::optional<Release>();
    auto platforms = feed.find("platforms");
    if (platforms == feed.end() || !platforms->is_object() || !platforms->contains(kPlatformKey)) {
      return fail(fmt::format("the update feed has no package for {}", kPlatformKey));
    }
    const auto& entry = (*platforms)[std::string(kPlatformKey)];
    auto url = entry.is_object() ? optional_text(entry, "url") : std::nullopt;
    auto signature = entry.is_object() ? optional_text(entry, "signature") : std::nullopt;
    if (!url || !signature) return fail("the update feed's package has no url or signature");
    Release release;
    release.version = std::string(v);
    release.date = optional_text(feed, "pub_date");
    release.body = optional_text(feed, "notes");
    release.url = *url;
    release.signature = *signature;
    return std::optional<Release>(std::move(release));
  }
  return fail(last_error);
}

Status Updater::download_and_install(const Release& release, const Installer& install,
                                     const ChunkCallback& on_chunk) const {
  if (auto ok = check_update_url(release.url); !ok) return ok;
  auto response = http_get(client(), release.url, headers_, kPackageTimeout, kMaxPackageBytes, &on_chunk);
  if (!response) return fail(response.error());
  if (response->status != 200) {
    return fail(fmt::format("the update package download answered with status {}", response->status));
  }
  if (auto verified = verify_signature(response->body, release.signature, config_.pubkey); !verified) {
    return verified;
  }
  return install(release, response->body);
}

}  // namespace updater

namespace updater {

namespace {

constexpr std::string_view kElfMagic = "\x7f" "ELF";
// Where a distribution's package manager puts programs; such a program is
// replaced by the package manager, never under it.
constexpr std::string_view kSystemPrefixes[] = {"/usr/", "/bin/", "/sbin/", "/lib/", "/lib64/"};

}  // namespace

std::optional<std::filesystem::path> self_replaceable_program(const std::filesystem::path& program) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(program, ec);
  if (ec) return std::nullopt;
  std::string text = real.string();
  if (!text.starts_with("/usr/local/")) {
    for (std::string_view prefix : kSystemPrefixes) {
      if (text.starts_with(prefix)) return std::nullopt;
    }
  }
  // The rename needs the folder; the program file itself may be read-only.
  if (::access(real.parent_path().c_str(), W_OK | X_OK) != 0) return std::nullopt;
  return real;
}

Installer replace_program_installer(std::filesystem::path program) {
  return [program = std::move(program)](const Release& release, const std::string& package) -> Status {
    if (!package.starts_with(kElfMagic)) return fail("the update package is not a program for this system");
    if (auto written = fs_util::atomic_write(program, package, 0700); !written) {
      return fail(fmt::format("failed to install version {}: {}", release.version, written.error()));
    }
    return {};
  };
}

}  // namespace updater
