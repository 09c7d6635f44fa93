#include "agent/tools/read_file.hpp"

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tools/tool_host.hpp"
#include "base/unicode_text.hpp"
#include "platform/fake/browser_tabs.hpp"
#include "rt/clock.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

namespace rf = agent::tools::read_file;
namespace fs = std::filesystem;
using nlohmann::json;
using test_support::HttpExchange;
using test_support::HttpServer;

json meta(const agent::types::ToolResult& r) { return **r.metadata; }

TEST(ReadFilePaging, WindowsNotesAndMetadata) {
  auto empty = rf::build_text_file_result("t", "", 0, 0, rf::kUnlimited, 100);
  EXPECT_EQ(empty.output, "");
  EXPECT_EQ(meta(empty)["total_lines"], 0);
  EXPECT_TRUE(meta(empty)["full_read"]);
  EXPECT_FALSE(meta(empty)["truncated"]);
  EXPECT_EQ(empty.preview, "");

  auto whole = rf::build_text_file_result("t", "a\nb\nc", 0, 0, rf::kUnlimited, 100);
  EXPECT_EQ(whole.output, "a\nb\nc");
  EXPECT_TRUE(meta(whole)["limit"].is_null());
  EXPECT_TRUE(meta(whole)["next_offset"].is_null());

  std::string many;
  for (int i = 0; i < 5000; ++i) many += "l\n";
  auto lines = rf::build_text_file_result("t", many, 0, 0, 2000, 1000000);
  EXPECT_TRUE(lines.output.ends_with("l\n\n[Showing lines 1-2000 of 5000. Use offset=2000 to continue.]"));
  EXPECT_EQ(meta(lines)["next_offset"], 2000);
  EXPECT_EQ(meta(lines)["next_char_offset"], 0);

  auto cut = rf::build_text_file_result("t", "abcdefghijkl\n", 0, 0, rf::kUnlimited, 10);
  EXPECT_EQ(cut.output, "abcdefghij\n\n[Output truncated at 10 chars. Use offset=0, char_offset=10 to continue.]");
  auto rest = rf::build_text_file_result("t", "abcdefghijkl\n", 0, 10, 2000, 10);
  EXPECT_EQ(rest.output, "kl\n");

  auto four = rf::build_text_file_result("t", "ab\ncd\n", 0, 0, rf::kUnlimited, 4);
  EXPECT_EQ(four.output, "ab\nc\n\n[Output truncated at 4 chars. Use offset=1, char_offset=1 to continue.]");
  auto three = rf::build_text_file_result("t", "ab\ncd\n", 0, 0, rf::kUnlimited, 3);
  EXPECT_EQ(three.output, "ab\n\n[Output truncated at 3 chars. Use offset=1 to continue.]");
  EXPECT_EQ(meta(three)["next_char_offset"], 0);

  EXPECT_EQ(rf::build_text_file_result("t", "abc\nd\n", 0, 9, 10, 100).output, "d\n");
  auto chinese = rf::build_text_file_result("t", "中文字符串", 0, 0, rf::kUnlimited, 3);
  EXPECT_TRUE(chinese.output.starts_with("中文字\n\n"));

  auto zero = rf::build_text_file_result("t", "a\nb\n", 1, 0, 0, 100);
  EXPECT_EQ(zero.output, "");
  EXPECT_TRUE(meta(zero)["truncated"]);
  EXPECT_EQ(meta(zero)["next_offset"], 1);
  auto past = rf::build_text_file_result("t", "a\nb\n", 2, 0, 10, 100);
  EXPECT_FALSE(meta(past)["truncated"]);
  EXPECT_TRUE(meta(past)["next_offset"].is_null());

  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += std::to_string(i) + "\n";
  auto preview = rf::build_text_file_result("t", thirty, 0, 0, rf::kUnlimited, 100000).preview;
  EXPECT_TRUE(preview.ends_with("19\n"));
  EXPECT_EQ(rf::build_text_file_result("t", std::string(2500, 'x'), 0, 0, rf::kUnlimited, 100000).preview,
            std::string(2000, 'x') + "\u2026");
}

TEST(ReadFileHtml, ReadableTextKeepsBlocksAndDropsChrome) {
  auto text = rf::extract_readable_content(
      "<html><head><style>p{}</style><script>var x=1;</script></head><body><nav>menu</nav><header>top</header>"
      "<h1>Title</h1><p>First &amp; one</p><p>Second</p><ul><li>a</li><li>b</li></ul>"
      "<aside>side</aside><footer>foot</footer><div><form><label>f</label></form></div><iframe>i</iframe><noscript>n</noscript>"
      "<h2>Sub</h2><p>&amp;lt;x&gt;</p></body></html>");
  EXPECT_EQ(text, "\n# Title\nFirst & one\nSecond\n- a\n- b\n\n## Sub\n<x>\n");
  EXPECT_EQ(rf::extract_readable_content("<p>a</p>\n\n\n\n\n<p>   </p>\n\n<p>b</p>").find("\n\n\n\n"), std::string::npos);
  EXPECT_EQ(rf::extract_readable_content("  plain \n text &quot;q&quot; "), "plain\ntext \"q\"\n");
  EXPECT_EQ(rf::extract_readable_content("<script>only()</script>"), "");
  EXPECT_EQ(rf::strip_html_tags("a<SCRIPT>x</SCRIPT>b<Style>y</style>c 1 < 2 > d &#39;&nbsp;"), "abc 1  d ' ");
}

// A numeric reference past the last character is one replacement character,
// however many digits it has, and the text after it stays; what the model
// is handed is UTF-8.
TEST(ReadFileHtml, NumericReferencesPastTheLastCharacterBecomeOneReplacement) {
  const struct {
    std::string page;
    std::string text;
  } cases[] = {
      {"<p>a&#" + std::string(100, '2') + "9;b</p>", "\na\uFFFDb\n"},
      {"<p>a&#xFFFFFFFFFF;b</p>", "\na\uFFFDb\n"},
      {"<p>a&#X110000;b</p>", "\na\uFFFDb\n"},
      {"<p>a&#4294967361;b</p>", "\na\uFFFDb\n"},  // 2^32 + 65: no "A" by wrapping
      {"<p>a&#99999999999b</p>", "\na\uFFFDb\n"},    // without its ";"
      {"<p>&#x10FFFF;&#65;&#x0000000041;&#0000000000066;</p>", "\n\U0010FFFFAAB\n"},
      {"<p>&#;&#x;&#q</p>", "\n&#;&#x;&#q\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    const std::string text = rf::extract_readable_content(c.page);
    EXPECT_TRUE(unicode_text::is_valid_utf8(text));
    EXPECT_EQ(text, c.text);
  }
}

// Markup nested as deep as a page's size allows: the text is read without
// recursion, the parser keeps a bounded amount of memory, and a parse that
// would outlast the tool's limit ends with it.
TEST(ReadFileHtml, FortyThousandNestedDivsAreReadWhole) {
  std::string page;
  for (int i = 0; i < 40000; ++i) page += "<div>";
  EXPECT_EQ(rf::extract_readable_content(page + "x"), "\n\nx\n");
}

TEST(ReadFileHtml, APageMadeToFloodTheParsersMemoryGivesItsTextWithoutTags) {
  // Every element costs the parser a few hundred bytes, whatever its text.
  std::string page;
  page.reserve(rf::kMaxPageBytes);
  while (page.size() + 4 <= rf::kMaxPageBytes) page += "<q>x";
  EXPECT_EQ(rf::extract_readable_content(page), rf::strip_html_tags(page));
}

TEST(ReadFileHtml, AStopEndsAParseWhereItStands) {
  // A million nested formatting elements: minutes of parsing, left at the
  // first allocation after the stop.
  std::string page;
  for (int i = 0; i < 1000000; ++i) page += "<i>";
  page += "end";
  std::stop_source stop;
  auto parsed = std::async(std::launch::async, [&] { return rf::extract_readable_content(page, stop.get_token()); });
  stop.request_stop();
  ASSERT_EQ(parsed.wait_for(test_support::kHangBound), std::future_status::ready);
  EXPECT_EQ(parsed.get(), "end");
}

TEST(ReadFileHtml, PageTextFollowsBomThenCharset) {
  EXPECT_EQ(rf::decode_page_text("caf\xe9", "text/html; charset=ISO-8859-1"), "café");
  EXPECT_EQ(rf::decode_page_text("\xEF\xBB\xBFok", "text/html; charset=ISO-8859-1"), "ok");
  EXPECT_EQ(rf::decode_page_text(std::string("\xFF\xFEh\0i\0", 6), ""), "hi");
  EXPECT_EQ(rf::decode_page_text("\xC4\xE3\xBA\xC3", "text/html; charset=\"gbk\""), "你好");
  EXPECT_EQ(rf::decode_page_text("ok\xff", "text/html; charset=bogus-set"), "ok\uFFFD");
}

TEST(ReadFileMask, MasksSecretsAtAnyDepthAndInsideUrls) {
  json config = {
      {"OpenAI_API_Key", "sk-abcdefghijklmnop1234"},
      {"password", "12345678"},
      {"access_token", "short"},
      {"refreshToken", ""},
      {"max_tokens", 4096},
      {"client_secret", true},
      {"model", "gpt"},
      {"authCredentials", {{"user", "bob"}, {"n", 5}, {"list", {"abcdefghijklmnopqrst"}}}},
      {"providers", {{{"endpoint", "https://user:pw@api.example.com/v1?api_key=XYZ&x=1"}, {"bearer", "b"}}}},
      // A manual proxy in the forms the proxy setting accepts without "//".
      {"network", {{"proxy_url", "http:alice:s3cretpw@proxy.example:3128"}, {"legacy", "https:/bob:pw@p:1"}}},
  };
  rf::mask_sensitive_fields(config);
  EXPECT_EQ(config["OpenAI_API_Key"], "****1234");
  EXPECT_EQ(config["password"], "****");
  EXPECT_EQ(config["access_token"], "****");
  EXPECT_EQ(config["refreshToken"], "");
  EXPECT_EQ(config["max_tokens"], 4096);
  EXPECT_EQ(config["client_secret"], true);
  EXPECT_EQ(config["model"], "gpt");
  EXPECT_EQ(config["authCredentials"], (json{{"user", "****"}, {"n", 5}, {"list", {"****qrst"}}}));
  EXPECT_EQ(config["providers"][0]["endpoint"], "https://****@api.example.com/v1?api_key=****&x=1");
  EXPECT_EQ(config["providers"][0]["bearer"], "****");
  EXPECT_EQ(config["network"]["proxy_url"], "http:****@proxy.example:3128");
  EXPECT_EQ(config["network"]["legacy"], "https:/****@p:1");
  EXPECT_EQ(rf::mask_secret("中文中文中文中文中文中文中文中文"), "****中文中文");
  EXPECT_EQ(rf::mask_secret("123456789012345"), "****");
  auto again = config;
  rf::mask_sensitive_fields(again);
  EXPECT_EQ(again["password"], "****");
}

TEST(ReadFileScreenshot, ResultCarriesTheImageAndItsPath) {
  auto saved = rf::build_screenshot_tool_result({std::string(40000, 'A'), "screenshots/agent_1_1a2b3c4d.jpg", false});
  EXPECT_EQ(saved.output,
            "Screenshot captured successfully.\nImage data: [base64 JPEG, 40000 bytes]\nSaved to "
            "screenshots/agent_1_1a2b3c4d.jpg\nNote: The image has been captured and is available for vision "
            "analysis.");
  EXPECT_EQ(meta(saved)["capture_scope"], "focused_window");
  EXPECT_EQ(meta(saved)["screenshot_path"], "screenshots/agent_1_1a2b3c4d.jpg");
  auto unsaved = rf::build_screenshot_tool_result({"QUJD", std::nullopt, true});
  EXPECT_FALSE(meta(unsaved).contains("screenshot_path"));
  EXPECT_EQ(meta(unsaved)["capture_scope"], "screen");
}

TEST(ReadFileSkills, SkillFileNeedsAnEnabledUserVoiceAssistantSkill) {
  using config::skills::SkillEntry;
  using config::skills::SkillScope;
  using config::skills::SkillSource;
  std::vector<SkillEntry> skills = {
      {"my-skill", "", "", SkillScope::VoiceAssistant, true, SkillSource::User},
      {"off", "", "", SkillScope::VoiceAssistant, false, SkillSource::User},
      {"built", "", "", SkillScope::VoiceAssistant, true, SkillSource::Builtin},
      {"input", "", "", SkillScope::VoiceInput, true, SkillSource::User},
  };
  const std::pair<const char*, bool> cases[] = {
      {"skills/voice_assistant/my-skill/SKILL.md", true}, {"skills/voice_assistant/my-skill", true},
      {"skills/voice_assistant/off/SKILL.md", false},     {"skills/voice_assistant/built/SKILL.md", false},
      {"skills/voice_assistant/input/SKILL.md", false},   {"skills/voice_assistant/", false},
      {"skills/voice_assistant//x", false},               {"Skills/voice_assistant/my-skill", false},
      {"memory/skills/voice_assistant/my-skill/SKILL.md", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(rf::is_voice_assistant_skill_file(path, skills), expected) << path;
  fs::path dir = "/data";
  EXPECT_TRUE(rf::is_inlined_core_slot("/data/memory/./style.md", dir));
  EXPECT_TRUE(rf::is_inlined_core_slot("/data/memory/dictionary.md", dir));
  EXPECT_FALSE(rf::is_inlined_core_slot("/data/memory/knowledge/style.md", dir));
  EXPECT_FALSE(rf::is_inlined_core_slot("/data/memory/Style.md", dir));
  EXPECT_FALSE(rf::is_inlined_core_slot("/data/memory/user.md", dir));
}

struct ReadFileTool : ::testing::Test {
  void SetUp() override {
    context.data_dir = dir.path();
    fs::create_directories(dir.path() / "memory/knowledge");
    context.app.tools = host;
  }
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  Result<agent::types::ToolResult> run(json arguments) {
    return rf::ReadFileTool().execute(std::move(arguments), context, {});
  }
  test_support::TempDir dir;
  std::shared_ptr<agent::tools::ToolHost> host = std::make_shared<agent::tools::ToolHost>();
  agent::types::ToolContext context;
};

TEST_F(ReadFileTool, ArgumentsAndPathErrors) {
  EXPECT_EQ(run(json::object()).error(), "Missing required parameter: path");
  EXPECT_EQ(run({{"path", 3}}).error(), "Missing required parameter: path");
  EXPECT_EQ(run({{"path", "notification"}}).error(), "Unknown path: notification is write-only");
  EXPECT_EQ(run({{"path", "builtin://"}}).error(), "Unknown path: builtin:// scheme requires a skill name");
  EXPECT_EQ(run({{"path", "builtin://nope"}}).error(), "Built-in skill not found: nope");
  EXPECT_EQ(run({{"path", "  STATUS "}})->title, "status");
}

TEST_F(ReadFileTool, ReadsFilesWithTheirGatesAndPaging) {
  write(dir.path() / "memory/style.md", "style");
  write(dir.path() / "memory/knowledge/About Me.md", "---\ntitle: me\n---\nbody\n");
  write(dir.path() / "memory/user.md", "user");
  EXPECT_EQ(run({{"path", "memory/style.md"}})->output, "style");
  EXPECT_TRUE(run({{"path", "memory/knowledge/About Me.md"}})->output.ends_with("never infer or invent a value."));
  EXPECT_EQ(run({{"path", "memory/user.md"}})->output, "user");
  auto paged = run({{"path", "memory/user.md"}, {"char_offset", 2}});
  EXPECT_EQ(paged->output, "er");
  EXPECT_EQ(meta(*paged)["limit"], 2000);
  EXPECT_EQ(meta(*run({{"path", "memory/user.md"}, {"offset", "7"}}))["limit"], 2000);

  context.enforce_transcript_gates = true;
  context.user_command = "what's the weather";
  EXPECT_TRUE(run({{"path", "memory/style.md"}}).error().starts_with("memory/dictionary.md and memory/style.md"));
  auto host_file = dir.path() / "notes.txt";
  write(host_file, "host");
  EXPECT_TRUE(run({{"path", host_file.string()}}).error().starts_with("Host file access is locked for this run"));
  context.user_command = "read the file notes";
  EXPECT_EQ(run({{"path", host_file.string()}})->output, "host");

  write(dir.path() / "big", std::string(rf::kMaxFileBytes, 'a'));
  EXPECT_TRUE(run({{"path", (dir.path() / "big").string()}, {"limit", 1}}));
  write(dir.path() / "bigger", std::string(rf::kMaxFileBytes + 1, 'a'));
  EXPECT_EQ(run({{"path", (dir.path() / "bigger").string()}}).error(),
            "File too large: 5242881 bytes (max 5242880). For large files use shell: `tail -n 200 <path>` (Unix) or "
            "`Get-Content -Tail 200 '<path>'` (Windows).");
  fs::create_symlink(host_file, dir.path() / "link");
  auto link = (dir.path() / "link").string();
  EXPECT_EQ(run({{"path", link}}).error(), "Symlink blocked: " + link + ". Explain to the user; do not use shell to bypass.");
  auto missing = (dir.path() / "missing").string();
  EXPECT_EQ(run({{"path", missing}}).error(), "File not found: " + missing);
}

TEST_F(ReadFileTool, TheBrowserResourceNamesTheFrontBrowserAndItsTab) {
  EXPECT_EQ(run({{"path", "browser"}}).error(), "Failed to detect frontmost app: no desktop");
  Result<config::FocusInfo> front = fail("no X display");
  host->frontmost_focus = [&] { return front; };
  EXPECT_EQ(run({{"path", "browser"}}).error(), "Failed to detect frontmost app: no X display");

  // Without a way to ask the browser, only the window's title is known.
  const std::string no_reader = "The tab's URL cannot be read: " + std::string(rf::kNoBrowserReader) + ".\n";
  struct Case {
    config::FocusInfo focus;
    std::string output;
    std::string preview;
  } cases[] = {
      {{.app_name = "Firefox", .window_class = "firefox", .window_title = "Release notes \u2014 Mozilla Firefox"},
       "Browser: Firefox\nTitle: Release notes\n" + no_reader, "Release notes"},
      {{.app_name = "Google Chrome", .app_executable = "/opt/google/chrome/chrome",
        .window_title = "Inbox (3) - Google Chrome"},
       "Browser: Google Chrome\nTitle: Inbox (3)\n" + no_reader, "Inbox (3)"},
      {{.app_name = "Chromium", .window_class = "Chromium-browser", .window_title = "Chromium"},
       "Browser: Chromium\n" + no_reader, "Chromium"},
      {{.app_name = "Files", .window_class = "org.gnome.Nautilus", .window_title = "Home"},
       "Frontmost app is 'Files', which is not a supported browser.\nSupported: Firefox, Google Chrome, Chromium, "
       "Microsoft Edge, Brave Browser.",
       "not a browser: Files"},
  };
  for (const auto& c : cases) {
    front = c.focus;
    auto result = run({{"path", "browser"}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->title, "browser");
    EXPECT_EQ(result->output, c.output);
    EXPECT_EQ(result->preview, c.preview);
  }
}

// The browser is asked for the address and the title at the same time; what
// it tells comes first, the window's title stands in for a title it does not
// tell, and an address it does not tell is said to be unreadable, with why.
TEST_F(ReadFileTool, TheBrowserTellsItsFrontTabsAddressAndTitle) {
  using Field = platform::BrowserTabs::Field;
  auto tabs = std::make_shared<platform::fake::FakeBrowserTabs>();
  tabs->answer_only_together(true);
  host->browser_tabs = tabs;
  const config::FocusInfo chromium{.app_name = "Chromium", .app_pid = 77, .window_class = "Chromium-browser",
                                   .window_title = "Pricing - Chromium"};
  host->frontmost_focus = [&] { return Result<config::FocusInfo>(chromium); };

  const std::string kNotOnBus =
      "the browser is not on the desktop's accessibility bus (its accessibility support is off)";
  struct Case {
    const char* name;
    Result<std::string> address;
    Result<std::string> title;
    std::string output;
    std::string preview;
  } cases[] = {
      {"both told", "https://example.com/pricing?plan=team", "Pricing plans",
       "Browser: Chromium\nURL: https://example.com/pricing?plan=team\nTitle: Pricing plans\n", "Pricing plans"},
      {"title from the window", "https://example.com/pricing", fail("the browser does not tell the page's title"),
       "Browser: Chromium\nURL: https://example.com/pricing\nTitle: Pricing\n", "Pricing"},
      {"address not exposed", fail(kNotOnBus), fail(kNotOnBus),
       "Browser: Chromium\nTitle: Pricing\nThe tab's URL cannot be read: the browser is not on the desktop's "
       "accessibility bus (its accessibility support is off).\n",
       "Pricing"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    tabs->set_answer(Field::Address, c.address);
    tabs->set_answer(Field::Title, c.title);
    auto result = run({{"path", "browser"}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->output, c.output);
    EXPECT_EQ(result->preview, c.preview);
  }
  EXPECT_EQ(tabs->last_focus()->app_pid, 77u) << "the browser of the window in front is asked";
}

// The join waits for both answers within one deadline; a query that has not
// answered by then counts as failed and the join does not wait for it.
TEST(BrowserTabJoin, WaitsForBothWithinTheDeadline) {
  std::promise<Result<std::string>> address, title;
  address.set_value("https://example.com/");
  title.set_value("Example");
  auto both = rf::join_browser_tab_queries(address.get_future(), title.get_future(),
                                           std::chrono::steady_clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(both.address, "https://example.com/");
  EXPECT_EQ(both.title, "Example");

  std::promise<Result<std::string>> stalled, answered;
  answered.set_value("Example");
  auto late = rf::join_browser_tab_queries(stalled.get_future(), answered.get_future(),
                                           std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  ASSERT_FALSE(late.address);
  EXPECT_EQ(late.address.error(), rf::kBrowserNoAnswer);
  EXPECT_EQ(late.title, "Example") << "an answer already there is still taken";
  stalled.set_value("too late");
}

TEST_F(ReadFileTool, VirtualResources) {
  host->config_value = [] { return Result<json>(json{{"api_key", "sk-1234567890abcdefWXYZ"}, {"max_tokens", 5}}); };
  host->input_devices = [] {
    return Result<std::vector<agent::tools::InputDevice>>({{"system", false}, {"USB Mic", true}});
  };
  host->configured_input_device = [] { return std::optional<std::string>(); };
  host->recording_state = [] { return agent::tools::RecordingState::Processing; };
  auto config = run({{"path", "config"}});
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->output, "{\n  \"api_key\": \"****WXYZ\",\n  \"max_tokens\": 5\n}");
  auto devices = run({{"path", "devices"}});
  EXPECT_EQ(devices->output,
            "Audio Input Devices:\n\n  - system\n  - USB Mic [system default]\n\nCurrently selected: auto\nTotal "
            "devices: 2\n");
  EXPECT_EQ(devices->preview, "2 audio devices");
  auto status = run({{"path", "status"}});
  EXPECT_EQ(status->output, "Application Status:\n\nRecording: processing\nAudio device: auto\nPlatform: linux\n");
  EXPECT_EQ(status->preview, "Status: processing");

  context.screenshot_enabled = false;
  auto disabled = run({{"path", "screenshot"}});
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->preview, "screenshot disabled by user");
  EXPECT_EQ(disabled->output.size(), 138u);
  context.screenshot_enabled = true;
  std::promise<Result<agent::types::ScreenshotRecord>> shot;
  shot.set_value(agent::types::ScreenshotRecord{"QUJD", "screenshots/a.jpg", true});
  context.pending_screenshot->task = shot.get_future().share();
  EXPECT_EQ(meta(*run({{"path", "screenshot"}}))["screenshot_path"], "screenshots/a.jpg");
  // The prefetched capture is taken once; the next request captures live.
  EXPECT_FALSE(context.pending_screenshot->task);
  EXPECT_EQ(run({{"path", "screenshot"}}).error(), "Screenshot failed: no screen capture is available");
  host->capture_screenshot = [&](const fs::path& data_dir, std::optional<config::FocusInfo>, rt::Clock&) {
    EXPECT_EQ(data_dir, dir.path());
    return Result<agent::types::ScreenshotRecord>(agent::types::ScreenshotRecord{"QUJD", std::nullopt, false});
  };
  auto live = run({{"path", "screenshot"}});
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(meta(*live)["capture_scope"], "focused_window");
  EXPECT_FALSE(meta(*live).contains("screenshot_path"));
}

TEST_F(ReadFileTool, FetchesPagesAsReadableText) {
  HttpServer server;
  server.answer("/page", 200, "<h1>Hi</h1><p>caf\xe9</p>", {{"Content-Type", "text/html; charset=iso-8859-1"}});
  server.answer("/gone", 404, "");
  server.answer("/moved", 301, "", {{"Location", "/page"}});
  server.answer("/big", 200, std::string(600000, 'x'), {{"Content-Type", "text/plain"}});
  auto page = run({{"path", server.base_url() + "/page"}});
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->output, "\n# Hi\ncafé\n");
  EXPECT_EQ(meta(*page)["status"], 200);
  EXPECT_EQ(server.requests("/page").at(0).header("User-Agent"), "Plinva-Agent/1.0");
  EXPECT_EQ(run({{"path", server.base_url() + "/moved"}})->output, "\n# Hi\ncafé\n");
  EXPECT_EQ(run({{"path", server.base_url() + "/gone"}}).error(), "HTTP 404 Not Found for URL: " + server.base_url() + "/gone");
  EXPECT_EQ(run({{"path", server.base_url() + "/big"}})->output.size(), 600001u);
  EXPECT_EQ(run({{"path", "http://example.com/"}}).error(),
            "Only HTTPS URLs are allowed (HTTP is only permitted for localhost)");
}

TEST_F(ReadFileTool, APageNestedFourHundredThousandDeepIsReadAsText) {
  std::string page;
  for (int i = 0; i < 400000; ++i) page += "<q>";
  page += "deep";
  for (int i = 0; i < 400000; ++i) page += "</q>";
  ASSERT_LE(page.size(), rf::kMaxPageBytes);
  HttpServer server;
  server.answer("/deep", 200, page, {{"Content-Type", "text/html"}});
  auto result = run({{"path", server.base_url() + "/deep"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->output, "deep\n");
}

TEST_F(ReadFileTool, ASlowPageRunsIntoTheLimitOnTheManualClock) {
  HttpServer server;
  server.on("/slow", [](HttpExchange& ex) {
    ex.send_head(200, {{"Content-Length", "100"}});
    ex.send("part");
    ex.hold();
  });
  auto clock = std::make_shared<rt::ManualClock>();
  context.app.clock = clock;
  std::optional<Result<agent::types::ToolResult>> result;
  std::thread caller([&] { result = run({{"path", server.base_url() + "/slow"}}); });
  ASSERT_TRUE(server.wait_for_held(1));
  ASSERT_TRUE(clock->wait_for_sleepers(1, test_support::kHangBound));
  clock->advance(std::chrono::seconds(30));
  caller.join();
  server.release();
  ASSERT_FALSE(*result);
  // The limit ends the fetch whether or not the head had reached the client
  // when the clock moved; which of the two it names is not this case's point.
  EXPECT_TRUE(result->error().starts_with("Failed to read response body: ") ||
              result->error().starts_with("Failed to fetch URL: "))
      << result->error();
}

}  // namespace
