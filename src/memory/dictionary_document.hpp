#pragma once
// The user dictionary as its entries: the one store is the document
// `memory/dictionary.md`, which the corrector, the recognisers' hotwords and
// the assistant read; the Dictionary page sees and edits it as a list of
// entries. Every line that is not blank and not a heading ("#") is one entry,
// as the corrector reads it: leading list marks ("-", "*", "•") dropped, a
// correction rule written "A → B" (or "->", "=>"), a note in "（" and "）" at
// the end. Writing the list back keeps the document's own lines (headings,
// blank lines, the wording of entries that did not change); only removed
// entries lose their line and new ones are added at the end.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/companion_records.hpp"
#include "memory/storage.hpp"

namespace memory::dictionary_document {

// The document's entries in document order. An entry's id is made from its
// line's text (and which occurrence of that text it is), so it stays the same
// as long as the line does.
std::vector<config::DictionaryEntry> read_entries(std::string_view document);

// The line of an entry: "term", "term → replacement", then "（note）".
std::string entry_line(const config::DictionaryEntry& entry);

// The document holding exactly `entries`: an entry found by its id (or, for an
// id the document does not know, by its term, replacement and note) keeps its
// line, or gets a new one when it changed; lines of entries not in the list go;
// the other entries are added at the end in list order. Fails, changing
// nothing, on an entry that cannot be one line of the document (a blank term,
// a line break, a term that would read as a heading).
Result<std::string> apply_entries(std::string_view document, std::span<const config::DictionaryEntry> entries);

// The document with the entries it does not hold yet (compared by term,
// replacement and note) added at the end: what an older dictionary file
// brings into the document.
std::string merge_entries(std::string_view document, std::span<const config::DictionaryEntry> entries);

// The entries of the document in `config_dir`, read without making the file;
// none when it is missing.
Result<std::vector<config::DictionaryEntry>> read_stored_entries(const std::filesystem::path& config_dir);

// The stored document's entries, and a new list stored. Thread-safe: the
// read, change and write of a save are one step under the dictionary's lock
// of `locks`. The stored entries are the answer of a save.
Result<std::vector<config::DictionaryEntry>> load_entries();
Result<std::vector<config::DictionaryEntry>> save_entries(storage::CoreDocumentLocks& locks,
                                                          std::span<const config::DictionaryEntry> entries);

// One read, change and write of the stored document in `config_dir`, under
// the dictionary's lock of `locks`, which every writer of the document holds. `change` gets the current text
// (empty when there is no file) and gives the new text, or none to leave the
// file alone; its error ends the update with nothing written. True when the
// file was written (owner-only, through a temporary file).
using DocumentChange = std::function<Result<std::optional<std::string>>(std::string_view current)>;
Result<bool> update_stored_document(storage::CoreDocumentLocks& locks, const std::filesystem::path& config_dir,
                                    const DocumentChange& change);

}  // namespace memory::dictionary_document
