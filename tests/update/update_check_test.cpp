// The update check against a feed served on loopback, and signed packages.
#include <gtest/gtest.h>

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "support/http_server.hpp"
#include "support/net_scopes.hpp"
#include "support/proxy_servers.hpp"
#include "support/test_ca.hpp"
#include "update/update_check.hpp"
#include "update/updater.hpp"

using update_check::PendingUpdate;
using update_check::UpdateCheckSettings;
using update_check::check_for_update;
using update_check::download_and_install_update;
using update_check::format_update_date_for_frontend;
using update_check::kUpdateCheckFailed;
using update_check::kUpdateCheckNetwork;
using update_check::kUpdateCheckRetryLater;
using update_check::resolve_update_channel;
using update_check::update_info_json;

namespace {

std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A minisign key pair and signatures made the way the release tooling makes them.
struct SigningKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08";

  SigningKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }

  std::string public_key_b64() const {
    std::string raw = "Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return b64("untrusted comment: minisign public key: 0807060504030201\n" + b64(raw) + "\n");
  }

  std::string sign(std::string_view data, std::string trusted = "timestamp:1700000000\tfile:plinva.tar.gz") const {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
    std::string sig_text(reinterpret_cast<const char*>(sig), sizeof sig);
    std::string global_input = sig_text + trusted;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()), global_input.size(), sk);
    std::string file = "untrusted comment: signature from minisign secret key\n" + b64("ED" + key_id + sig_text) +
                       "\ntrusted comment: " + trusted + "\n" +
                       b64(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
    return b64(file);
  }
};

class UpdateCheckTest : public ::testing::Test {
 protected:
  UpdateCheckSettings settings(std::string version = "0.7.6") {
    return {server_.base_url(), key_.public_key_b64(), std::move(version)};
  }
  void serve_feed(const std::string& channel, const std::string& version, const std::string& signature,
                  std::optional<std::string> date = "2026-03-01T10:00:00Z",
                  std::optional<std::string> notes = "Fixes") {
    serve_feed_on(server_, server_.base_url() + "/pkg.tar.gz", channel, version, signature, date, notes);
  }
  static void serve_feed_on(test_support::HttpServer& server, const std::string& package_url,
                            const std::string& channel, const std::string& version, const std::string& signature,
                            std::optional<std::string> date = "2026-03-01T10:00:00Z",
                            std::optional<std::string> notes = "Fixes") {
    nlohmann::json feed = {{"version", version},
                           {"platforms", {{"linux-x86_64", {{"url", package_url}, {"signature", signature}}}}}};
    if (date) feed["pub_date"] = *date;
    if (notes) feed["notes"] = *notes;
    server.answer("/linux/" + channel + ".json", 200, feed.dump());
  }
  // Installs what was found; the bytes it was handed, when it was.
  std::optional<std::string> install(PendingUpdate& pending, const UpdateCheckSettings& s) {
    std::optional<std::string> installed;
    auto result = download_and_install_update(pending, s, [&](const updater::Release&, const std::string& bytes) -> Status {
      installed = bytes;
      return {};
    });
    EXPECT_EQ(result.has_value(), installed.has_value());
    return installed;
  }

  test_support::HttpServer server_;
  SigningKey key_;
  const std::string package_ = std::string("package bytes \x00\x01\x02", 17);
};

TEST(UpdateChannel, BetaSwitchOrBetaPreRelease) {
  struct Case {
    bool beta;
    std::string version;
    std::string channel;
  };
  for (const auto& c : std::vector<Case>{{false, "1.2.3", "latest"},
                                         {true, "1.2.3", "beta"},
                                         {false, "1.3.0-beta.2", "beta"},
                                         {false, "1.3.0-BETA", "beta"},
                                         {false, "1.3.0-rc.1+beta", "beta"},
                                         {false, "1.3.0-betas", "latest"},
                                         {false, "1.3.0+beta", "latest"},
                                         {false, "beta", "latest"}}) {
    EXPECT_EQ(resolve_update_channel(c.beta, c.version), c.channel) << c.version;
  }
}

TEST_F(UpdateCheckTest, NewerReleaseIsReportedAndKeptForInstall) {
  serve_feed("latest", "0.8.0", key_.sign(package_));
  PendingUpdate pending;
  auto found = check_for_update(false, pending, settings());
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(update_info_json(*found), R"({"version":"0.8.0","date":"2026-03-01T10:00:00Z","body":"Fixes"})");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/linux/latest.json");
  EXPECT_EQ(requests[0].header("referer"), server_.base_url());
  std::lock_guard lock(pending.mutex);
  ASSERT_TRUE(pending.release.has_value());
  EXPECT_EQ(pending.release->version, "0.8.0");
}

TEST_F(UpdateCheckTest, BetaChannelFeedIsAsked) {
  serve_feed("beta", "0.8.0-beta.1", key_.sign(package_), std::nullopt, std::nullopt);
  PendingUpdate pending;
  auto found = check_for_update(true, pending, settings());
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(update_info_json(*found), R"({"version":"0.8.0-beta.1","date":null,"body":null})");
  EXPECT_EQ(server_.requests().at(0).path, "/linux/beta.json");
}

TEST_F(UpdateCheckTest, NothingNewerEmptiesTheSlotAndFailuresKeepIt) {
  serve_feed("latest", "0.8.0", key_.sign(package_));
  PendingUpdate pending;
  ASSERT_TRUE(check_for_update(false, pending, settings()).has_value());

  // A network failure keeps what an earlier check found.
  server_.answer("/linux/latest.json", 500, "oops");
  auto failed = check_for_update(false, pending, settings());
  EXPECT_EQ(failed.error(), kUpdateCheckNetwork);
  EXPECT_TRUE(pending.release.has_value());

  serve_feed("latest", "0.7.6", key_.sign(package_));
  auto same = check_for_update(false, pending, settings());
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(update_info_json(*same), "null");
  EXPECT_FALSE(pending.release.has_value());
}

TEST_F(UpdateCheckTest, UnacceptableSettingsFailWithoutAsking) {
  PendingUpdate pending;
  auto s = settings();
  s.download_base = "http://updates.example.com";  // plain http off the machine
  EXPECT_EQ(check_for_update(false, pending, s).error(), kUpdateCheckRetryLater);
  s = settings();
  s.pubkey = "bm90IGEga2V5";
  EXPECT_EQ(check_for_update(false, pending, s).error(), kUpdateCheckRetryLater);
  s = settings();
  s.download_base = "::not a url";
  EXPECT_EQ(check_for_update(false, pending, s).error(), kUpdateCheckFailed);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdateCheckTest, ValidSignatureInstallsForgedOneNever) {
  struct Case {
    const char* name;
    std::string signature;
    bool installs;
  };
  SigningKey other;
  std::string tampered = package_ + "!";
  for (const auto& c : std::vector<Case>{{"valid", key_.sign(package_), true},
                                         {"other key", other.sign(package_), false},
                                         {"other data", key_.sign(tampered), false},
                                         {"garbage", "bm90IGEgc2lnbmF0dXJl", false}}) {
    server_.answer("/pkg.tar.gz", 200, package_);
    serve_feed("latest", "0.8.0", c.signature);
    PendingUpdate pending;
    ASSERT_TRUE(check_for_update(false, pending, settings()).has_value()) << c.name;
    std::optional<std::string> installed;
    auto result = download_and_install_update(pending, settings(), [&](const updater::Release&, const std::string& bytes) -> Status {
      installed = bytes;
      return {};
    });
    EXPECT_EQ(result.has_value(), c.installs) << c.name;
    EXPECT_EQ(installed.has_value(), c.installs) << c.name;
    if (installed) {
      EXPECT_EQ(*installed, package_);
    }
  }
}

TEST_F(UpdateCheckTest, InstallWithoutAFoundReleaseSaysSo) {
  PendingUpdate pending;
  bool called = false;
  auto result = download_and_install_update(pending, settings(), [&](const updater::Release&, const std::string&) -> Status {
    called = true;
    return {};
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), update_check::kNoPendingUpdate);
  EXPECT_FALSE(called);
  EXPECT_TRUE(server_.requests().empty());
}

// A failed download keeps the release for another try, unless a check made
// meanwhile stored a newer one, which stays.
TEST_F(UpdateCheckTest, FailedDownloadPutsTheReleaseBackUnlessANewerOneCame) {
  serve_feed("latest", "0.8.0", key_.sign(package_));
  server_.answer("/pkg.tar.gz", 500, "down");
  PendingUpdate pending;
  ASSERT_TRUE(check_for_update(false, pending, settings()).has_value());
  auto failed = download_and_install_update(pending, settings(), [](const updater::Release&, const std::string&) -> Status {
    ADD_FAILURE() << "nothing downloaded, nothing installed";
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), update_check::kUpdateDownloadFailed);
  ASSERT_TRUE(pending.release);
  EXPECT_EQ(pending.release->version, "0.8.0");

  // The retry finds it and installs it.
  server_.answer("/pkg.tar.gz", 200, package_);
  EXPECT_EQ(install(pending, settings()), package_);
  EXPECT_FALSE(pending.release);

  // The install itself fails while a newer release was found meanwhile.
  ASSERT_TRUE(check_for_update(false, pending, settings()).has_value());
  auto refused = download_and_install_update(pending, settings(), [&](const updater::Release&, const std::string&) -> Status {
    std::lock_guard lock(pending.mutex);
    pending.release = updater::Release{"0.9.0", std::nullopt, std::nullopt, "", ""};
    return fail("disk full");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), update_check::kUpdateDownloadFailed);
  ASSERT_TRUE(pending.release);
  EXPECT_EQ(pending.release->version, "0.9.0");
}

TEST_F(UpdateCheckTest, ForgedTrustedCommentIsRefused) {
  std::string file = *[&]() -> std::optional<std::string> {
    std::string decoded(1024, '\0');
    std::string sig = key_.sign(package_);
    std::size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), sig.data(), sig.size(), nullptr,
                      &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    decoded.resize(len);
    return decoded;
  }();
  std::size_t at = file.find("timestamp:");
  file.replace(at, 10, "timestamp:9");
  EXPECT_FALSE(updater::verify_signature(package_, b64(file), key_.public_key_b64()).has_value());
  EXPECT_TRUE(updater::verify_signature(package_, key_.sign(package_), key_.public_key_b64()).has_value());
}

// The check and the download go the way the proxy setting says, like every
// other request of the program.
TEST_F(UpdateCheckTest, CheckAndDownloadFollowTheProxySetting) {
  net_test::EnvVars env;
  env.clear_proxies();
  test_support::ConnectProxy proxy;
  net_test::ModeScope mode(net_test::network("manual", proxy.url()));
  server_.answer("/pkg.tar.gz", 200, package_);
  serve_feed("latest", "0.8.0", key_.sign(package_));
  PendingUpdate pending;
  ASSERT_TRUE(check_for_update(false, pending, settings()).has_value());
  EXPECT_EQ(install(pending, settings()), package_);
  auto heads = proxy.request_heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(heads[0].starts_with("GET " + server_.base_url() + "/linux/latest.json HTTP/1.1")) << heads[0];
  EXPECT_TRUE(heads[1].starts_with("GET " + server_.base_url() + "/pkg.tar.gz HTTP/1.1")) << heads[1];
  EXPECT_EQ(server_.requests().size(), 2u);
}

// Over https the server's chain is checked against the trusted roots, and a
// package address may not lead from https down to plain http.
TEST_F(UpdateCheckTest, HttpsFeedsTrustTheConfiguredRootsAndStayOnTls) {
  test_support::HttpServer secure(test_support::TestCa::trusted().loopback_identity());
  UpdateCheckSettings s = settings();
  s.download_base = secure.base_url();
  secure.answer("/pkg.tar.gz", 200, package_);
  secure.answer("/moved.tar.gz", 302, "", {{"Location", server_.base_url() + "/pkg.tar.gz"}});
  server_.answer("/pkg.tar.gz", 200, package_);
  serve_feed_on(secure, secure.base_url() + "/pkg.tar.gz", "latest", "0.8.0", key_.sign(package_));
  PendingUpdate pending;
  {
    // Not trusted: the system's store, which the process's network keeps,
    // does not know the test authority.
    auto found = check_for_update(false, pending, s);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), kUpdateCheckNetwork);
    EXPECT_TRUE(secure.requests().empty());
  }
  s.network = net_test::test_network();
  ASSERT_TRUE(check_for_update(false, pending, s).has_value());
  EXPECT_EQ(install(pending, s), package_);

  serve_feed_on(secure, secure.base_url() + "/moved.tar.gz", "latest", "0.8.0", key_.sign(package_));
  ASSERT_TRUE(check_for_update(false, pending, s).has_value());
  EXPECT_EQ(install(pending, s), std::nullopt);
  EXPECT_TRUE(server_.requests().empty()) << "the package was not fetched over plain http";
  std::lock_guard lock(pending.mutex);
  EXPECT_TRUE(pending.release.has_value()) << "kept for another try";
}

TEST(UpdateDate, Rfc3339OrNothing) {
  EXPECT_EQ(format_update_date_for_frontend(std::nullopt), std::nullopt);
  EXPECT_EQ(format_update_date_for_frontend("2026-03-01T10:00:00.5+08:00"), "2026-03-01T10:00:00.5+08:00");
  EXPECT_EQ(format_update_date_for_frontend("2026-03-01 10:00:00Z"), "2026-03-01T10:00:00Z");
  logging::Capture capture;
  EXPECT_EQ(format_update_date_for_frontend("March 1st"), std::nullopt);
  EXPECT_TRUE(capture.contains("[Updater] Failed to format update date: March 1st"));
}

}  // namespace
