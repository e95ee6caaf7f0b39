// The journal's file in the state directory, through the platform's file
// services: one buffer of the largest journal's size, reused for every
// update.
#pragma once

#include <span>
#include <string>

#include "journal/journal.h"
#include "platform/state_files.h"

// Writes the record (its sequence number one higher) durably under `name`:
// a new journal, or the first update after a load, replaces the file
// atomically; later updates rewrite one slot of it in place (journal.h).
bool journal_save(JournalRecord& record, const JournalKeys& keys, const std::string& name,
                  std::string& error);
// The same with the digests and the list as given (journal_encode).
bool journal_save(JournalRecord& record, const JournalContent& content, const JournalKeys& keys,
                  const std::string& name, std::string& error);

// Reads the file `name`; on ok, `bytes` is its content (valid until the next
// call) and `record` its decoding, or `decoded` is false for a file that is
// no journal of this program.
StateRead journal_load(const std::string& name, JournalRecord& record, bool& decoded,
                       std::span<const uint8_t>& bytes, std::string& error);

bool journal_remove(const std::string& name, std::string& error);
