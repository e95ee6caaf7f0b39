// One atomic replacement of a file, for every file the program writes on
// the user's behalf (the journal, a converted copy): the new contents are
// written under no name (or a temporary one), synced, given the file's name
// in one step, and the folder synced, so that a crash at any point leaves
// the old file or the new one, never a torn one, and a failure leaves the
// old one.
#pragma once

#include <sys/types.h>

#include <string>

struct FileReplacement {
  int folder = -1;  // the caller's descriptor of the folder: not closed here
  int fd = -1;      // the new contents, written by the caller
  std::string temporary;  // the new file's name in the folder, while it has one

  FileReplacement() = default;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();  // abandons what was not committed
};

// Creates the new file (open to read and write) in `folder` with `mode`: under `temporary` when
// given (a leftover of a crash is removed first); else without a name
// (O_TMPFILE), or, on a file system without unnamed files, under a hidden
// free name made from `hidden_pattern` (six trailing X). 0, or the errno.
[[nodiscard]] int replacement_begin(int folder, const char* temporary, const char* hidden_pattern,
                                    mode_t mode, FileReplacement& r);

// The same under a hidden free name always (for a library that writes the
// new file by its path: folder/r.temporary).
[[nodiscard]] int replacement_begin_hidden(int folder, const char* hidden_pattern, mode_t mode,
                                           FileReplacement& r);

// Syncs the new file and gives it `name`: over an old file, or, with
// `keep_other`, only where no file of that name appeared meanwhile
// (EEXIST then); then syncs the folder. 0, or the errno, with the old file
// (if any) in place. `before_sync`, when given, has its say before each of
// the two syncs (the tests' crash simulation): non-zero fails the sync
// with that errno.
[[nodiscard]] int replacement_commit(FileReplacement& r, const char* name, bool keep_other,
                                     int (*before_sync)() = nullptr);

// Removes the temporary name (if any) and closes the new file.
void replacement_abandon(FileReplacement& r);
