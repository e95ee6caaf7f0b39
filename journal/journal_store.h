// The journal's file in the state directory, through the host's file
// services (host/state_files.h): one buffer of the largest journal's size, reused for every
// update.
#pragma once

#include <span>
#include <string>

#include "host/state_files.h"
#include "journal/journal.h"

// Writes the record (its sequence number one higher) durably under `name`:
// a new journal, or the first update after a load, replaces the file
// atomically; later updates rewrite one slot of it in place (journal.h).
bool journal_save(JournalRecord& record, const JournalKeys& keys, const std::string& name,
                  std::string& error);
// The same with the digests and the list as given (journal_encode).
bool journal_save(JournalRecord& record, const JournalContent& content, const JournalKeys& keys,
                  const std::string& name, std::string& error);

enum class JournalLoad : uint8_t {
  ok,       // `bytes` is the journal (valid until the next call), `record` its decoding
  missing,  // no such file
  failed,   // it cannot be read; `error` says why
  damaged,  // it is not exactly as written (journal.h), or no journal of
            // this program; `error` says which
};
// Reads the file `name` of the state directory: the newest journal its
// slots hold, where the other slot is whole or was provably torn while it
// was written; anything else is damage.
JournalLoad journal_load(const std::string& name, JournalRecord& record,
                         std::span<const uint8_t>& bytes, std::string& error);

bool journal_remove(const std::string& name, std::string& error);
// Keeps the file `name` under `aside`, never deleting it: a journal that
// does not describe its disk.
bool journal_set_aside(const std::string& name, const std::string& aside, std::string& error);
