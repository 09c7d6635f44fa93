// The handshake request of the realtime speech services: an address without
// a host is told apart from one whose host is malformed by the URL parser's
// code, and the Host header names a port only where it is not the standard one.
#include "asr/cloud/ws_session.hpp"

#include <gtest/gtest.h>

namespace {

using namespace asr::cloud;

constexpr std::string_view kNoHost = "endpoint has no host";

const ws_session::OpenTexts kTexts{
    .endpoint_invalid = {"endpoint is invalid", "endpoint is invalid"},
    .endpoint_missing_host = {kNoHost, kNoHost},
    .request_invalid = {"request is invalid", "request is invalid"},
    .connect_timeout = {"connect timed out", "connect timed out"},
    .connect_failed = {"connect failed", "connect failed"},
    .handshake_status = {"handshake refused", "handshake refused"},
};

TEST(WsSessionRequest, AMissingHostIsToldByTheParsersCodeNotByTheWordsOfItsMessage) {
  struct Case {
    const char* url;
    const char* failure;  // nullptr: built, with `host` as its Host header
    const char* host;
  };
  const Case cases[] = {
      {"wss://:443/path", kNoHost.data(), nullptr},
      {"wss://user@/path", kNoHost.data(), nullptr},
      // The parser's message here is "Bad hostname": a host that is there but malformed.
      {"wss://exa mple.com/path", "endpoint is invalid", nullptr},
      {"wss://a%20b/path", "endpoint is invalid", nullptr},
      {"wss://example.com/path", nullptr, "example.com"},
      {"wss://example.com:443/path", nullptr, "example.com"},
      {"wss://example.com:8443/path", nullptr, "example.com:8443"},
  };
  for (const auto& c : cases) {
    auto request = ws_session::build_request(c.url, {}, kTexts);
    if (c.failure) {
      ASSERT_FALSE(request) << c.url;
      EXPECT_EQ(request.error(), c.failure) << c.url;
      continue;
    }
    ASSERT_TRUE(request) << c.url << ": " << request.error();
    ASSERT_FALSE(request->headers.empty()) << c.url;
    EXPECT_EQ(request->headers.front().name, "Host") << c.url;
    EXPECT_EQ(request->headers.front().value, c.host) << c.url;
  }
}

}  // namespace
