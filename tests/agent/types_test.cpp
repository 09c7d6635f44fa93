#include "agent/types.hpp"

#include <gtest/gtest.h>

namespace {

using agent::types::OutputMode;
namespace record = config::record;

const char* kExpected =
    "expected one of `paste_at_cursor`, `reply_bundle`, `notify`, `notify_warning`, `notify_error`";

TEST(OutputMode, NamesReadBackToTheirVariants) {
  const std::pair<OutputMode, const char*> all[] = {
      {OutputMode::PasteAtCursor, "\"paste_at_cursor\""}, {OutputMode::ReplyBundle, "\"reply_bundle\""},
      {OutputMode::Notify, "\"notify\""},                 {OutputMode::NotifyWarning, "\"notify_warning\""},
      {OutputMode::NotifyError, "\"notify_error\""},
  };
  for (const auto& [mode, json] : all) {
    EXPECT_EQ(record::to_compact(mode), json);
    auto back = record::from_text<OutputMode>(json);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, mode);
  }
  EXPECT_EQ(*record::from_text<OutputMode>(R"("n\u006ftify")"), OutputMode::Notify);
  EXPECT_EQ(*record::from_text<OutputMode>(R"( {"reply_bundle" : null} )"), OutputMode::ReplyBundle);
  EXPECT_EQ(*record::from_text<std::optional<OutputMode>>("null"), std::nullopt);
  EXPECT_STREQ(agent::types::output_mode_debug_name(OutputMode::NotifyWarning), "NotifyWarning");
}

TEST(OutputMode, RefusesNamesThatAreNotExactlyAVariant) {
  const std::pair<const char*, std::string> cases[] = {
      {R"("Notify")", std::string("unknown variant `Notify`, ") + kExpected + " at line 1 column 8"},
      {R"(" notify")", std::string("unknown variant ` notify`, ") + kExpected + " at line 1 column 9"},
      {R"("notify_warn")", std::string("unknown variant `notify_warn`, ") + kExpected + " at line 1 column 13"},
      {R"({"reply_bundle":1})", "invalid type: integer `1`, expected unit at line 1 column 17"},
      {R"({"reply_bundle":null,"notify":null})", "expected value at line 1 column 20"},
      // From text, anything but a string or an object is the reader's syntax fault.
      {"2", "expected value at line 1 column 1"},
      {" true", "expected value at line 1 column 2"},
      {"[]", "expected value at line 1 column 1"},
  };
  for (const auto& [json, error] : cases) {
    auto r = record::from_text<OutputMode>(json);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error(), error);
  }
}

}  // namespace
