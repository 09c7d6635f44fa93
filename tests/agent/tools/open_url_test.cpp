#include "agent/tools/open_url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tools/tool_host.hpp"
#include "platform/fake/opener.hpp"

namespace {

using nlohmann::json;

struct OpenUrl : ::testing::Test {
  Result<agent::types::ToolResult> run(const json& arguments) {
    return agent::tools::open_url::OpenUrlTool().execute(arguments, context, {});
  }
  std::shared_ptr<platform::fake::FakeOpener> opener = std::make_shared<platform::fake::FakeOpener>();
  agent::types::ToolContext context = [this] {
    agent::types::ToolContext c;
    auto host = std::make_shared<agent::tools::ToolHost>();
    host->opener = opener;
    // Names resolve on loopback only: what each test name stands for.
    host->resolve_host = [](const std::string& name) -> Result<std::vector<std::string>> {
      if (name == "example.com") return std::vector<std::string>{"93.184.216.34"};
      if (name == "localhost") return std::vector<std::string>{"127.0.0.1"};
      if (name == "rebound.example") return std::vector<std::string>{"93.184.216.34", "10.0.0.5"};
      return fail("Could not resolve host '" + name + "'");
    };
    c.app.tools = host;
    return c;
  }();
};

TEST_F(OpenUrl, OpensCheckedAddressesWithShortenedTitles) {
  std::string url30 = "https://example.com/abcdefghij";
  auto result = run({{"url", url30}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->title, "open_url: " + url30);
  EXPECT_EQ(result->output, "Opened in browser: " + url30);
  EXPECT_EQ(result->preview, "Opened: " + url30);

  std::string url61 = "https://example.com/" + std::string(41, 'a');
  result = run({{"url", url61}});
  EXPECT_EQ(result->title, "open_url: " + url61.substr(0, 60) + "...");
  EXPECT_EQ(result->output, "Opened in browser: " + url61);
  std::string url55 = "https://example.com/" + std::string(35, 'a');
  result = run({{"url", url55}});
  EXPECT_EQ(result->title, "open_url: " + url55);
  EXPECT_EQ(result->preview, "Opened: " + url55.substr(0, 50) + "...");
  std::string wide = "https://example.com/" + std::string(39, 'a') + "é";
  EXPECT_EQ(run({{"url", wide}})->title, "open_url: " + wide.substr(0, 59) + "...");
  EXPECT_TRUE(run({{"url", "http://localhost:8080/x"}}));
  EXPECT_EQ(opener->calls().size(), 5u);
  EXPECT_EQ(opener->calls().front(), "open " + url30);
}

// The browser is handed the address as it was judged and shown: the host in
// lower case, without a final dot, the default port left out.
TEST_F(OpenUrl, OpensTheAddressInItsNormalSpelling) {
  for (const char* spelt : {"https://EXAMPLE.com/Path?Q=1", "https://example.com.:443/Path?Q=1",
                            "HTTPS://Example.Com/Path?Q=1"}) {
    SCOPED_TRACE(spelt);
    auto result = run({{"url", spelt}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(opener->calls().back(), "open https://example.com/Path?Q=1");
    EXPECT_EQ(result->output, "Opened in browser: https://example.com/Path?Q=1");
  }
}

TEST_F(OpenUrl, RefusesBeforeOpening) {
  EXPECT_EQ(run({{"url", 42}}).error(), "Missing required parameter: url");
  EXPECT_EQ(run(json::object()).error(), "Missing required parameter: url");
  EXPECT_EQ(run({{"url", "http://example.com"}}).error(),
            "Only HTTPS URLs are allowed (HTTP is only permitted for localhost)");
  EXPECT_TRUE(run({{"url", "example.com"}}).error().starts_with("Invalid URL (missing scheme)"));
  EXPECT_EQ(run({{"url", "https://192.168.1.1/"}}).error(), "Access to private/reserved IP address '192.168.1.1' is blocked");
  // What a browser reads as a private address, and a name that leads to one.
  EXPECT_EQ(run({{"url", "https://10.0.0.1./"}}).error(), "Access to private/reserved IP address '10.0.0.1' is blocked");
  EXPECT_EQ(run({{"url", "https://[fe80::1%25eth0]/"}}).error(),
            "Access to private/reserved IP address 'fe80::1' is blocked");
  EXPECT_EQ(run({{"url", "https://rebound.example/"}}).error(),
            "Access to private/reserved IP address '10.0.0.5' is blocked");
  EXPECT_EQ(run({{"url", "https://nowhere.example/"}}).error(), "Could not resolve host 'nowhere.example'");
  EXPECT_TRUE(opener->calls().empty());
  opener->fail_next("xdg-open missing");
  EXPECT_EQ(run({{"url", "https://example.com"}}).error(), "Failed to open URL: xdg-open missing");
}

}  // namespace
