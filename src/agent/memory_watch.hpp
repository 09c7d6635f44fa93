#pragma once
// What a model runs is judged by what it changed, not by what it says: no
// text match can tell what a shell command will write (`memor[y]`, a link to
// the folder, a script written first). Around each shell command and each
// local Codex turn the files that steer later runs are compared with what
// they were before:
// - the memory's style and dictionary slots and its notes (memory/*.md of
//   the older layout, memory/knowledge/*.md): what the run changed is put
//   back as it was and held for the user's review on the Memory page, as the
//   model's other memory changes are (memory::held_changes): a new note is
//   removed and held as new, a deleted one restored and held as a deletion,
//   a changed one restored and held as the change;
// - the skills (every file of skills/<scope>/<name>/ and the switches in
//   skills/skills-state.json): a skill whose files the run changed, or that
//   it turned on, is off until the user turns it on again, as a skill a file
//   tool changed is.
// The rest of the tree steers nothing by itself and is not looked at: the
// pictures and records of screen recall, the held changes, the write
// histories, the notes' attachments.
//
// The snapshot is a stat of each watched file. A memory file's text is kept
// so that it can be put back; a run reads it again only when its stamp has
// changed since the run last read it (or changed too recently for the stamp
// to tell). A change the program itself makes to these files while the run
// goes on (the user saving a note on the Memory page) is taken for the run's
// and held for review as well: it is never lost.
#include <memory>
#include <string>
#include <vector>

#include "agent/types.hpp"
#include "rt/mutex.hpp"

namespace agent::memory_watch {

struct Tree;

// What became of one change the run made.
struct Change {
  enum class Kind {
    Held,       // put back, and the change waits on the Memory page
    PutBack,    // put back; the change could not be held (`why`)
    Left,       // could not be put back (`why`)
    SkillOff,   // the skill is off until the user turns it on again
  };
  Kind kind = Kind::Held;
  std::string path;  // below the data directory: "memory/style.md", "skills/voice_assistant/x"
  std::string what;  // "changed", "new", "deleted" (memory files)
  std::string why;

  bool operator==(const Change&) const = default;
};

// The watched files as they were at one moment. Cheap to copy.
class Snapshot {
 public:
  Snapshot();
  ~Snapshot();
  Snapshot(const Snapshot&);
  Snapshot& operator=(const Snapshot&);

 private:
  friend Snapshot take(const types::ToolContext& context);
  friend std::vector<Change> settle(const Snapshot& before, const types::ToolContext& context);
  std::shared_ptr<const Tree> tree_;
};

// What one run last read of its watched files, so that its next command
// reads only what changed since. A run's tool context carries one.
// Thread-safe: a run's commands may run side by side.
class Seen {
 public:
  std::shared_ptr<const Tree> last() const;
  void remember(std::shared_ptr<const Tree> tree);

 private:
  mutable rt::Mutex mutex_;
  std::shared_ptr<const Tree> last_ GUARDED_BY(mutex_);
};

// The watched files below `context.data_dir`, now. Blocking.
Snapshot take(const types::ToolContext& context);

// Compares the watched files with `before`, puts back and holds what
// changed (by the run's surface: "chat", "voice_assistant"), turns changed
// skills off, and tells the pages. Blocking.
std::vector<Change> settle(const Snapshot& before, const types::ToolContext& context);

// What the model is told of `changes`; empty when there are none.
std::string report(const std::vector<Change>& changes);

}  // namespace agent::memory_watch
