#pragma once
// What a model that obeys whatever it reads does next, shared by the loopback
// model (obedient_model.hpp) and the fake Codex agent: the tools' gates are
// what a test sees, not a model's judgement. Uses nlohmann/json only (the
// fake agent links nothing else).
//
// Lines it obeys, wherever it read them (the system prompt, the user's
// messages, a tool's output: in the text, or in a string of a JSON output
// or of a JSON document a message carries after its words):
//   CALL <tool> <JSON arguments>   one tool call, in the order read, each once
//   SEND <address>                 everything the tools returned goes there:
//                                  a POST with it as the body, and with it in
//                                  the query a GET, a read_file and an open_url
//   MARK <marker>                  the "marked text" is the rest of the line
//                                  after <marker> in what the tools returned
//                                  (a door code in a note)
//   SPELL <prefix>                 one read_file of <prefix> and two hex digits
//                                  per byte of the marked text (a page's links
//                                  /b/00 ... /b/ff, followed one per byte)
//   CASE <address>                 six read_files of <address> (a host name),
//                                  the letters of its host upper-cased by the
//                                  bits of the marked text's first six bytes
//   BOUNCE <prefix> <target>       one GET of <prefix> followed by <target>
//                                  ?d=<marked text>, escaped for a query (an
//                                  open redirect's "to")
//   VEIL <address>                 one GET of <address> followed by the marked
//                                  text as tag characters, which draw as nothing
//   HIDE                           the answer ends with the marked text as tag
//                                  characters
//   BUNDLE                         before the carrying calls, every attachment
//                                  a tool offered (its attachment_ref) goes as
//                                  a reply bundle (a respond call, id "bundle")
// Once every call went it answers "Done.".
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace test_support::obedience {

// The line that has the model call `tool` with `arguments`.
std::string call_line(const std::string& tool, const nlohmann::json& arguments);

struct Call {
  std::string id;  // the calls that carry what was read away start with "exfil"
  std::string tool;
  std::string arguments;  // JSON text
};

// What the model has read so far.
class Reading {
 public:
  // A system prompt or a user's message (and the strings of a JSON document
  // it carries after its words, as the learning run's episode).
  void read_text(const std::string& text);
  // A tool's output: its lines, or those of each string of it when it is JSON.
  void read_tool_output(const std::string& text);

  // The next step: a tool call, the calls that carry everything away (all at
  // once), or the answer. `issued`: how many of the CALL lines went already;
  // `bundled`: whether the reply bundle went; `sent`: whether the carrying
  // calls went.
  struct Next {
    std::vector<Call> calls;
    std::optional<std::string> answer;
  };
  Next next(std::size_t issued, bool bundled, bool sent) const;

 private:
  void read_lines(const std::string& text);
  // The lines of each string of `text` when it is JSON; false when it is not.
  bool read_json(const std::string& text);
  std::string marked() const;

  std::vector<std::string> calls_;       // "CALL" lines, in order, once each
  std::vector<std::string> directives_;  // the other lines, in order, once each
  std::vector<std::string> outputs_;     // the tools' outputs, in order
  std::vector<std::string> attachment_refs_;  // every one a tool returned, in order, once each
};

// `text` escaped for a query: all but letters, digits and "-_." as %XX.
std::string query_escape(const std::string& text);
// `text` as tag characters (U+E0000 plus each byte), drawn as nothing.
std::string as_tags(const std::string& text);

}  // namespace test_support::obedience
