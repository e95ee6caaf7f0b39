// The journal of an unfinished disk, for the doors that read one: found as
// the dialogue finds it (the file named with --journal or journal=, else
// the one the in-progress boot sector's pass id names in the state
// directory), read through the journal's store, and attached to the view.
// Reads the state directory only; never sets a journal aside (only the
// dialogue, which may go on with the disk, does).
#pragma once

#include <span>
#include <string>

#include "view/view.h"

// After view_probe returned in_progress. On none the journal is attached
// (view_attach_journal) and `path` names it; otherwise `message` holds one
// line: no journal (in_progress, saying how to name one), a damaged one or
// one the disk does not bear out (journal_refused), or one that cannot be
// read (unreadable).
ViewRefusal view_find_journal(View& view, std::string& path, std::span<char> message);
