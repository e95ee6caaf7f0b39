/*
 * Finds the name of an unfinished disk's journal, loads the file through the journal store and
 * hands its bytes to view_attach_journal, whose answer is returned as it is. Load outcomes other
 * than ok become a refusal with a one-line message.
 */
#include "view/view_journal.h"

#include <cstdio>
#include <memory>
#include <new>

#include "host/state_files.h"
#include "journal/journal_store.h"

ViewRefusal view_find_journal(View& view, std::string& path, std::span<char> message) {
  auto say = [&](ViewRefusal why, const std::string& text) {
    // An empty span gets no text; a text too long for the span is cut to fit, with its terminating
    // null.
    if (!message.empty()) std::snprintf(message.data(), message.size(), "%s", text.c_str());
    return why;
  };
  const std::string& named = journal_file_option();
  const std::string name =
      named.empty() ? journal_file_name(boot_sector_pass_id(view.boot)) : named;
  // Set before the load, so the caller has the path on a refusal too.
  path = state_directory() + "/" + name;
  std::unique_ptr<JournalRecord> record(new (std::nothrow) JournalRecord);
  if (!record) return say(ViewRefusal::unreadable, "out of memory");
  std::span<const uint8_t> bytes;
  std::string error;
  switch (journal_load(name, *record, bytes, error)) {
    case JournalLoad::ok: break;
    case JournalLoad::missing:
      return say(ViewRefusal::in_progress,
                 "a pass over this disk did not finish, and no journal for it is in " +
                     state_directory() + "; name its journal (--journal FILE, or journal=FILE for the "
                     "filter) to read it");
    case JournalLoad::damaged:
      return say(ViewRefusal::journal_refused, "the journal " + path + " is damaged: " + error);
    case JournalLoad::failed: return say(ViewRefusal::unreadable, error);
  }
  return view_attach_journal(view, bytes, message);
}
