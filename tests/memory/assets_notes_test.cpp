// Knowledge notes as the model sees them, and the attachments a note can send.
#include <gtest/gtest.h>
#include <unistd.h>

#include "memory/assets.hpp"
#include "memory_fixture.hpp"

namespace {

using memory::assets::project_knowledge_markdown_for_model;
using memory::assets::read_knowledge_note_with_assets;

struct ProjectionCase {
  const char* markdown;
  const char* projected;
};

TEST(NoteProjection, ShowsNoLocalPathsOrUnsafeReferences) {
  const ProjectionCase cases[] = {
      {"![](./assets/chart.png)", "图片"},
      {"[Plan](./assets/plan.pdf)", "Plan"},
      {"[./assets/plan.pdf](./assets/plan.pdf)", "附件"},
      {"<https://example.com/a>", "[附件](https://example.com/a)"},
      {"![chart](https://example.com/c.png)", "[chart](https://example.com/c.png)"},
      {"![chart](c.png)", "chart（引用不可用）"},
      {"[other](other.md)", "[other](other.md)"},
      {"[mail](mailto:a@example.com)", "[mail](mailto:a@example.com)"},
      {"![x](mailto:a@example.com)", "x（引用不可用）"},
      {"[x](file:///etc/hosts)", "x（引用不可用）"},
      {"[x](/Users/me/secret.txt)", "x（引用不可用）"},
      {"[x](../up.md)", "x（引用不可用）"},
      {"[x](C:\\\\Windows)", "x（引用不可用）"},
      {"[x](%252Fetc)", "x（引用不可用）"},
      {"[two\nlines](https://a.example)", "[附件](https://a.example)"},
      {"[Note: see below](https://a.example)", "[附件](https://a.example)"},
      {"read file:///etc/hosts now", "read [引用已隐藏] now"},
      {"data:text/plain,abc", "[引用已隐藏]"},
      {"x data%253aabc", "x [引用已隐藏]"},
      {"get ftp://host/x", "get [引用已隐藏]"},
      {"see https://example.com/a?b=1 ok", "see https://example.com/a?b=1 ok"},
      {"open ~/Documents/a.txt", "open [引用已隐藏]"},
      {"(/Users/me/x)", "([引用已隐藏]"},
      {"run /usr/bin/env", "run /usr/bin/env"},
      {"a <script>b</script> c", "a  c"},
      {"a <iframe src=x> b\n\nmore text", "a"},
      {"a<br/>b <span>c</span>", "ab c"},
      {"- a\n  - b", "- a- b"},
      {"# Title\n\nSome *em* and **strong** `code`.", "# Title\n\nSome *em* and **strong** `code`."},
      {"```js\nlet x;\n```", "```\nlet x;\n```"},
      {"a\n\n---\n\nb", "a\n\n\n---\nb"},
      {"[![inner](./assets/a.png)](https://x.example)", "[inner](https://x.example)"},
      {"[![](./assets/a.png)](https://x.example)", "[图片](https://x.example)"},
      {"<div>\n<b>block</b>\n</div>\n\ntext", "text"},
      {"Tom &amp; Jerry", "Tom & Jerry"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(project_knowledge_markdown_for_model(c.markdown), c.projected) << c.markdown;
  }
}

class NoteReadTest : public MemoryTest {};

TEST_F(NoteReadTest, LocationsMustNameOneMarkdownFileInTheFolder) {
  const std::string kOneFile = "Knowledge note location must identify one Markdown file";
  for (const char* location : {"../x.md", "memory/knowledge/sub/x.md", ".hidden.md", "x.txt", "knowledge/", "./.md"}) {
    EXPECT_EQ(read_knowledge_note_with_assets(root_, location).error(), kOneFile) << location;
  }
  EXPECT_EQ(read_knowledge_note_with_assets(root_, "/etc/x.md").error(), "Knowledge note location is unsafe");
  EXPECT_EQ(read_knowledge_note_with_assets(root_, "  ").error(), "Knowledge note location is unsafe");
  EXPECT_EQ(read_knowledge_note_with_assets(root_, "x.md").error(), "Knowledge directory does not exist");
  put("memory/knowledge/real.md", "text");
  ASSERT_EQ(::symlink("real.md", path("memory/knowledge/link.md").c_str()), 0);
  EXPECT_EQ(read_knowledge_note_with_assets(root_, "link.md").error(), "Knowledge note is not a regular file");
  EXPECT_EQ(read_knowledge_note_with_assets(root_, "gone.md").error(), "Knowledge note does not exist");
  auto note = read_knowledge_note_with_assets(root_, " ./real.md ");
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(note->location, "memory/knowledge/real.md");
}

TEST_F(NoteReadTest, ListsVerifiedAttachmentsOnceAndWarnsForEachBrokenOne) {
  put("memory/knowledge/assets/plan.pdf", "%PDF-1.4");
  put("memory/knowledge/assets/chart.png", "\x89PNG\r\n\x1A\n....");
  put("memory/knowledge/Project.md",
      "---\ndescription: about the project\n---\n"
      "See [the plan](./assets/plan.pdf) and ![](./assets/chart.png).\n\n"
      "Again [plan again](./assets/plan.pdf), a [gone](./assets/gone.pdf) file twice: [gone](./assets/gone.pdf).\n"
      "Label with [brackets [1]](./assets/plan.pdf) and <img src=\"./assets/chart.png\">.\n");
  auto note = read_knowledge_note_with_assets(root_, "memory/knowledge/Project.md");
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(note->content.find("description"), std::string::npos);
  EXPECT_EQ(note->content.find("./assets"), std::string::npos) << note->content;
  ASSERT_EQ(note->attachments.size(), 2u);
  EXPECT_EQ(note->attachments[0].display_name, "plan.pdf");
  EXPECT_EQ(note->attachments[0].markdown, "[the plan](./assets/plan.pdf)");
  EXPECT_EQ(note->attachments[1].markdown, "![chart.png](./assets/chart.png)");
  EXPECT_EQ(note->warnings.size(), 2u);
}

}  // namespace
