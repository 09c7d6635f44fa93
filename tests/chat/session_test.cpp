#include "chat/session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "chat/convert.hpp"
#include "chat/transcript_repair.hpp"

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace chat;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

int count_set_aside(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("current.json.unreadable-")) ++n;
  }
  return n;
}

TEST(ChatSession, NoFileGivesAnEmptySessionAndWritesNothing) {
  test_support::TempDir dir;
  auto loaded = session::load(dir.path());
  EXPECT_TRUE(loaded.session.messages.empty());
  EXPECT_EQ(loaded.session.session_id.size(), 36u);
  EXPECT_FALSE(loaded.set_aside);
  EXPECT_FALSE(fs::exists(dir / "chat_sessions"));
}

TEST(ChatSession, SaveIsOwnerOnlyAndReadsBack) {
  test_support::TempDir dir;
  auto s = types::ChatSession::empty(5);
  types::ChatMessage m;
  m.id = "m";
  m.timestamp = 6;
  m.content.push_back({types::TextBlock{"hello"}});
  s.messages.push_back(m);
  ASSERT_TRUE(session::save(dir.path(), s));
  struct stat st{};
  ASSERT_EQ(::stat(session::session_path(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(session::load_or_empty(dir.path()), s);
  // No temporary file stays behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "chat_sessions")) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(ChatSession, UnparsableFileIsMovedAsideNotLost) {
  test_support::TempDir dir;
  const auto file = session::session_path(dir.path());
  const std::string broken = R"({"session_id":"s","created_at":1,"updated_at":2,"messages":[{"type":"video"}]})";
  write(file, broken);
  auto loaded = session::load(dir.path());
  EXPECT_TRUE(loaded.session.messages.empty());
  ASSERT_TRUE(loaded.set_aside);
  ASSERT_TRUE(loaded.problem);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(test_support::slurp(*loaded.set_aside), broken);
  // The next save does not touch the kept file.
  ASSERT_TRUE(session::save(dir.path(), loaded.session));
  EXPECT_EQ(test_support::slurp(*loaded.set_aside), broken);
  EXPECT_EQ(count_set_aside(dir / "chat_sessions"), 1);
}

TEST(ChatSession, NonUtf8FileIsMovedAsideToo) {
  test_support::TempDir dir;
  write(session::session_path(dir.path()), "{\"session_id\":\"\xff\"}");
  auto loaded = session::load(dir.path());
  EXPECT_TRUE(loaded.set_aside);
  EXPECT_EQ(count_set_aside(dir / "chat_sessions"), 1);
}

TEST(ChatSession, ClearRemovesOnlyTheConversation) {
  session::Keeper keeper;  // what a turn keeps for the next
  test_support::TempDir dir;
  EXPECT_TRUE(session::clear(keeper, dir.path()));
  ASSERT_TRUE(session::save(dir.path(), types::ChatSession::empty(1)));
  write(dir / "chat_sessions" / "image.jpg", "x");
  EXPECT_TRUE(session::clear(keeper, dir.path()));
  EXPECT_TRUE(session::clear(keeper, dir.path()));
  EXPECT_FALSE(fs::exists(session::session_path(dir.path())));
  EXPECT_TRUE(fs::exists(dir / "chat_sessions" / "image.jpg"));
}

TEST(ChatSession, SaveWhereTheFolderIsAFileFails) {
  test_support::TempDir dir;
  write(dir / "chat_sessions", "not a folder");
  auto saved = session::save(dir.path(), types::ChatSession::empty(1));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().find("chat_sessions") != std::string::npos) << saved.error();
}

}  // namespace

namespace {

using namespace chat;
using types::ChatRole;
using types::ContentBlock;
namespace json = config::json;

types::ChatMessage message(std::string id, ChatRole role, std::vector<ContentBlock> content) {
  types::ChatMessage m;
  m.id = std::move(id);
  m.role = role;
  m.content = std::move(content);
  m.timestamp = 1700000000000;
  return m;
}

json::Node object_of(std::vector<std::pair<std::string, json::Node>> members) {
  json::Node n = json::Node::object();
  for (auto& [k, v] : members) n.add(k, std::move(v));
  return n;
}

// One of every kind of block and field, with the texts that need escapes.
std::vector<types::ChatMessage> every_kind() {
  types::ChatMessage reply = message("a1", ChatRole::Assistant,
                                     {{types::TextBlock{"Let me look.\n\"quoted\"\tand \\ and \u2028 and 好"}},
                                      {types::ToolUseBlock{"call_1", "read_file",
                                                           object_of({{"z", json::Node::uint_value(1)},
                                                                      {"a", json::Node::string_value("x")}}),
                                                           object_of({{"gemini", object_of({{"thoughtSignature",
                                                                                              json::Node::string_value(
                                                                                                  "sig")}})}})}}});
  reply.provider = "deepseek";
  reply.model = "deepseek-chat";
  types::TokenUsage usage;
  usage.input = 10;
  usage.output = 2;
  usage.cost = 0.25;
  usage.elapsed_ms = 1200;
  reply.usage = usage;
  types::ChatMessage failed = message("a2", ChatRole::Assistant, {{types::TextBlock{"partial"}}});
  failed.error = "interrupted";
  return {message("u1", ChatRole::User,
                  {{types::TextBlock{"看一下"}},
                   {types::ImageBlock{types::ImageSource{types::Base64Image{"image/jpeg", "AAAA"}}}}}),
          reply,
          message("u2", ChatRole::User,
                  {{types::ToolResultBlock{"call_1", object_of({{"b", json::Node::array()}, {"a", json::Node::null()}}),
                                           false}}}),
          failed};
}

std::string file_of(const fs::path& dir) { return test_support::slurp(session::session_path(dir)); }

TEST(ChatConversation, EverySaveWritesWhatTheWholeFileWriterWrites) {
  test_support::TempDir dir;
  session::Conversation conversation(dir.path(), types::ChatSession::empty(5));
  ASSERT_TRUE(conversation.save());
  EXPECT_EQ(file_of(dir.path()), types::write_session_pretty(conversation.session())) << "an empty list";
  std::int64_t now = 10;
  for (auto& m : every_kind()) {
    ASSERT_TRUE(conversation.append(m, ++now));
    EXPECT_EQ(file_of(dir.path()), types::write_session_pretty(conversation.session())) << m.id;
  }
  // A repair changes earlier messages: an orphan result goes, and an open
  // call gets its answer in the message after it.
  ASSERT_TRUE(conversation.append(message("a3", ChatRole::Assistant,
                                          {{types::ToolUseBlock{"open", "shell", json::Node::object(), std::nullopt}}}),
                                  ++now));
  ASSERT_TRUE(conversation.append(message("u3", ChatRole::User,
                                          {{types::TextBlock{"and?"}},
                                           {types::ToolResultBlock{"gone", json::Node::string_value("x"), {}}}}),
                                  ++now));
  conversation.repair();
  ASSERT_EQ(conversation.messages().size(), 6u);
  ASSERT_TRUE(conversation.save());
  EXPECT_EQ(file_of(dir.path()), types::write_session_pretty(conversation.session()));
}

TEST(ChatConversation, AFileWrittenWholeOpensAndGrowsInTheSameForm) {
  session::Keeper keeper;  // what a turn keeps for the next
  test_support::TempDir dir;
  types::ChatSession whole = types::ChatSession::empty(1);
  whole.messages = every_kind();
  ASSERT_TRUE(session::save(dir.path(), whole));
  // As read back: free values with their keys in order.
  types::ChatSession stored = *types::read_session(types::write_session_pretty(whole));
  auto conversation = session::Conversation::open(keeper, dir.path());
  EXPECT_EQ(conversation.session(), stored);
  ASSERT_TRUE(conversation.append(message("u9", ChatRole::User, {{types::TextBlock{"more"}}}), 99));
  stored.messages.push_back(conversation.messages().back());
  stored.updated_at = 99;
  EXPECT_EQ(file_of(dir.path()), types::write_session_pretty(stored));
}

// A file that lies as a save lays it out keeps each earlier message's text
// as it stands; any other layout is written whole again by the first save.
// Either way the file reads back as the conversation the turn holds.
TEST(ChatConversation, TheFirstSaveAfterAStartKeepsOnlyTextThatReadsBackTheSame) {
  session::Keeper keeper;  // what a turn keeps for the next
  types::ChatSession whole = types::ChatSession::empty(1);
  whole.messages = every_kind();
  const std::string pretty = types::write_session_pretty(whole);
  auto edited = [&](std::string_view from, std::string_view to) {
    std::string text = pretty;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string list_end = "\n  ]\n}";
  struct Case {
    const char* name;
    std::string file;
    bool whole;  // the file then is what the whole-file writer writes
  };
  const Case cases[] = {
      {"as saved", pretty, true},
      {"a message spaced by hand", edited("\"id\": \"u2\"", "\"id\"  :\t\"u2\""), false},
      {"a line feed after the end", pretty + "\n", true},
      {"on one line", types::write_session_compact(whole), true},
      {"a key after the list", edited(list_end, "\n  ],\n  \"x\": []\n}"), true},
      {"spaces before the list's end", edited(list_end, "\n   ]\n}"), true},
      {"two messages on one line", edited(",\n    {\n      \"id\": \"a2\"", ", {\n      \"id\": \"a2\""), true},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    write(session::session_path(dir.path()), c.file);
    auto read = types::read_session(c.file);
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    auto conversation = session::Conversation::open(keeper, dir.path());
    ASSERT_EQ(conversation.session(), *read) << c.name;
    ASSERT_TRUE(conversation.append(message("u9", ChatRole::User, {{types::TextBlock{"more"}}}), 99)) << c.name;
    const std::string file = file_of(dir.path());
    auto again = types::read_session(file);
    ASSERT_TRUE(again) << c.name << ": " << again.error();
    EXPECT_EQ(*again, conversation.session()) << c.name;
    if (c.whole) {
      EXPECT_EQ(file, types::write_session_pretty(conversation.session())) << c.name;
    } else {
      EXPECT_NE(file.find("\"id\"  :\t\"u2\""), std::string::npos) << c.name << ": the message's text as it was";
    }
    // The session's own keys are written again.
    EXPECT_NE(file.find("\"updated_at\": 99,"), std::string::npos) << c.name;
  }
}

// The conversation kept from the last save is taken only while the file
// still holds what that save wrote.
TEST(ChatConversation, TheNextTurnSeesWhateverChangedTheFileSinceTheSave) {
  session::Keeper keeper;  // what a turn keeps for the next
  test_support::TempDir dir;
  {
    auto conversation = session::Conversation::open(keeper, dir.path());
    ASSERT_TRUE(conversation.append(message("u1", ChatRole::User, {{types::TextBlock{"hello"}}}), 7));
  }
  {
    auto kept = session::Conversation::open(keeper, dir.path());
    ASSERT_EQ(kept.messages().size(), 1u);
    EXPECT_EQ(kept.messages()[0].id, "u1");
  }
  // Edited in place at once, to the same size: no time or size tells it.
  std::string text = file_of(dir.path());
  text.replace(text.find("hello"), 5, "HELLO");
  std::ofstream(session::session_path(dir.path()), std::ios::binary | std::ios::trunc) << text;
  {
    auto edited = session::Conversation::open(keeper, dir.path());
    EXPECT_EQ(std::get<types::TextBlock>(edited.messages()[0].content[0].value).text, "HELLO");
    ASSERT_TRUE(edited.append(message("u2", ChatRole::User, {{types::TextBlock{"again"}}}), 8));
  }
  // Replaced by another writer.
  types::ChatSession other = types::ChatSession::empty(3);
  other.messages.push_back(message("x", ChatRole::User, {{types::TextBlock{"other"}}}));
  ASSERT_TRUE(session::save(dir.path(), other));
  EXPECT_EQ(session::Conversation::open(keeper, dir.path()).session(), other);
  // Cleared.
  {
    auto before = session::Conversation::open(keeper, dir.path());
    ASSERT_TRUE(before.save());
  }
  ASSERT_TRUE(session::clear(keeper, dir.path()));
  EXPECT_TRUE(session::Conversation::open(keeper, dir.path()).messages().empty());
}

// The page's load opens the conversation without saving it: what it read is
// kept for the next turn on the same terms as a save.
TEST(ChatConversation, AConversationOnlyReadIsTakenWhileTheFileStillHoldsWhatWasRead) {
  session::Keeper keeper;  // what a turn keeps for the next
  test_support::TempDir dir;
  types::ChatSession whole = types::ChatSession::empty(1);
  whole.messages = every_kind();
  ASSERT_TRUE(session::save(dir.path(), whole));
  const types::ChatSession stored = *types::read_session(file_of(dir.path()));
  session::Loaded unreadable;
  EXPECT_EQ(session::Conversation::open(keeper, dir.path(), &unreadable).session(), stored);
  EXPECT_FALSE(unreadable.set_aside);
  EXPECT_FALSE(unreadable.problem);
  {
    auto next = session::Conversation::open(keeper, dir.path());
    EXPECT_EQ(next.session(), stored);
    ASSERT_TRUE(next.append(message("u9", ChatRole::User, {{types::TextBlock{"more"}}}), 99));
    types::ChatSession grown = stored;
    grown.messages.push_back(next.messages().back());
    grown.updated_at = 99;
    EXPECT_EQ(file_of(dir.path()), types::write_session_pretty(grown));
  }
  (void)session::Conversation::open(keeper, dir.path());
  std::string text = file_of(dir.path());
  text.replace(text.find("more"), 4, "MORE");
  std::ofstream(session::session_path(dir.path()), std::ios::binary | std::ios::trunc) << text;
  auto edited = session::Conversation::open(keeper, dir.path());
  EXPECT_EQ(std::get<types::TextBlock>(edited.messages().back().content[0].value).text, "MORE");
}

TEST(ChatConversation, AMessageWhoseSaveFailedIsNotTakenByTheNextTurn) {
  session::Keeper keeper;  // what a turn keeps for the next
  test_support::TempDir dir;
  std::string saved;
  {
    auto conversation = session::Conversation::open(keeper, dir.path());
    ASSERT_TRUE(conversation.append(message("u1", ChatRole::User, {{types::TextBlock{"kept"}}}), 1));
    saved = file_of(dir.path());
    // The folder goes and a file takes its place: the next save fails.
    fs::remove_all(dir / "chat_sessions");
    write(dir / "chat_sessions", "not a folder");
    EXPECT_FALSE(conversation.append(message("u2", ChatRole::User, {{types::TextBlock{"lost"}}}), 2));
  }
  fs::remove(dir / "chat_sessions");
  write(session::session_path(dir.path()), saved);
  auto next = session::Conversation::open(keeper, dir.path());
  ASSERT_EQ(next.messages().size(), 1u);
  EXPECT_EQ(next.messages()[0].id, "u1");
}

// A turn that repaired its transcript and then ended before a save leaves
// the file as it was: the next turn reads the file, and a file that is
// empty or unreadable by then is treated as such, never as the kept one.
TEST(ChatConversation, ARepairNotYetSavedIsNotTakenByTheNextTurn) {
  struct Case {
    const char* name;
    const char* file;  // null: the file as the last save wrote it
    std::size_t messages;
    bool set_aside;
  };
  const Case cases[] = {
      {"unchanged since the save", nullptr, 2, false},
      {"emptied outside", "", 0, true},
      {"unreadable", "{ not json", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session::Keeper keeper;  // what a turn keeps for the next
    test_support::TempDir dir;
    {
      auto conversation = session::Conversation::open(keeper, dir.path());
      ASSERT_TRUE(conversation.append(message("u1", ChatRole::User, {{types::TextBlock{"look"}}}), 1));
      ASSERT_TRUE(conversation.append(
          message("a1", ChatRole::Assistant,
                  {{types::ToolUseBlock{"call_1", "read_file", json::Node::object(), std::nullopt}}}),
          2));
    }
    {
      // The next round answers the call that has no result; its model call
      // then fails, and nothing is saved.
      auto conversation = session::Conversation::open(keeper, dir.path());
      conversation.repair();
      ASSERT_EQ(conversation.messages().size(), 3u);
    }
    if (c.file) {
      std::ofstream(session::session_path(dir.path()), std::ios::binary | std::ios::trunc) << c.file;
    }
    session::Loaded unreadable;
    auto next = session::Conversation::open(keeper, dir.path(), &unreadable);
    EXPECT_EQ(next.messages().size(), c.messages);
    EXPECT_EQ(unreadable.set_aside.has_value(), c.set_aside);
  }
}

// The request of a conversation read back from its file is, byte for byte,
// the one of the same conversation in memory, and the one the program has
// always sent for it: texts with escapes, long runs and other scripts; a
// reply with a call; a tool's result given as an object and as a text.
TEST(ChatConversation, AStoredConversationsRequestIsTheOneItsMessagesAlwaysMade) {
  session::Keeper keeper;  // what a turn keeps for the next
  test_support::TempDir dir;
  auto messages = every_kind();
  messages.push_back(message("u3", ChatRole::User,
                             {{types::ToolResultBlock{"call_2", json::Node::string_value(std::string(40, 'r') + "\n\"确\""),
                                                      true}},
                              {types::TextBlock{std::string(30, 'x') + "\x01 tail"}}}));
  types::ChatSession in_memory = types::ChatSession::empty(1);
  in_memory.messages = messages;
  ASSERT_TRUE(session::save(dir.path(), in_memory));
  auto loaded = session::Conversation::open(keeper, dir.path());
  session::Conversation built(dir.path(), in_memory);
  auto dump = [](const std::vector<nlohmann::json>& request) {
    return nlohmann::json(request).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  const std::string sent = dump(loaded.request_messages("sys"));
  // In memory the objects of a call and of a result keep the order their
  // members were made in; read back, the order the file has them in.
  std::string from_memory = dump(built.request_messages("sys"));
  const std::pair<std::string, std::string> reordered[] = {{R"({\"z\":1,\"a\":\"x\"})", R"({\"a\":\"x\",\"z\":1})"},
                                                           {R"({\"b\":[],\"a\":null})", R"({\"a\":null,\"b\":[]})"}};
  for (const auto& [made, read] : reordered) {
    ASSERT_NE(from_memory.find(made), std::string::npos) << made;
    from_memory.replace(from_memory.find(made), made.size(), read);
  }
  EXPECT_EQ(sent, from_memory);
  EXPECT_EQ(sent, R"golden([{"content":"sys","role":"system"},{"content":[{"text":"看一下","type":"text"},{"image_url":{"url":"data:image/jpeg;base64,AAAA"},"type":"image_url"}],"role":"user"},{"content":"Let me look.\n\"quoted\"\tand \\ and   and 好","role":"assistant","tool_calls":[{"extra_content":{"thought_signature":"sig"},"function":{"arguments":"{\"a\":\"x\",\"z\":1}","name":"read_file"},"id":"call_1","provider_metadata":{"gemini":{"thoughtSignature":"sig"}},"type":"function"}]},{"content":"{\"a\":null,\"b\":[]}","role":"tool","tool_call_id":"call_1"},{"content":"partial","role":"assistant"},{"content":"[Error] rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr\n\"确\"","role":"tool","tool_call_id":"call_2"},{"content":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\u0001 tail","role":"user"}])golden");
}

TEST(ChatConversation, EstimatesAndRequestMessagesFollowEveryChange) {
  test_support::TempDir dir;
  auto fresh_estimate = [](const session::Conversation& c) {
    std::uint64_t total = 0;
    for (const auto& m : c.messages()) total += transcript_repair::estimate_message_tokens(m.content);
    return total;
  };
  auto fresh_request = [&](const session::Conversation& c) {
    std::vector<nlohmann::json> out{{{"role", "system"}, {"content", "sys"}}};
    for (const auto& m : c.messages()) {
      for (auto& item : runner::message_to_openai(m, dir.path())) out.push_back(item.get());
    }
    return out;
  };
  session::Conversation conversation(dir.path(), types::ChatSession::empty(1));
  for (auto& m : every_kind()) ASSERT_TRUE(conversation.append(m, 2));
  EXPECT_EQ(conversation.estimated_tokens(), fresh_estimate(conversation));
  EXPECT_EQ(conversation.request_messages("sys"), fresh_request(conversation));
  // A stored picture that is gone becomes a text, and counts as one.
  ASSERT_TRUE(conversation.append(
      message("u5", ChatRole::User, {{types::ImageBlock{types::ImageSource{types::PathImage{"image/png", "gone.png"}}}},
                                     {types::TextBlock{"see"}}}),
      3));
  const std::uint64_t with_picture = conversation.estimated_tokens();
  EXPECT_EQ(with_picture, fresh_estimate(conversation));
  conversation.repair();
  EXPECT_LT(conversation.estimated_tokens(), with_picture);
  EXPECT_EQ(conversation.estimated_tokens(), fresh_estimate(conversation));
  EXPECT_EQ(conversation.request_messages("sys"), fresh_request(conversation));
}

}  // namespace
