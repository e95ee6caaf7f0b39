// Files that hold keys or that the program writes on the user's behalf
// must be the user's own: a file another user owns or may write, or one
// reached through a symbolic link, could hand that user the keys or turn a
// write against a file the user never named.
#pragma once

#include <sys/stat.h>

#include <string>

// True when `st` is owned by the running user and no one else may write
// it; otherwise false with `problem` set ("belongs to user 65534", "may be
// written by other users (mode 0620)").
bool owned_and_writable_only_by_user(const struct stat& st, std::string& problem);

// True unless the folder that holds `path` may be written by other users
// (a sticky folder that the running user owns is accepted), with `problem`
// set then. A folder that cannot be examined is left to the open that
// follows, which reports it.
bool folder_safe_for(const std::string& path, std::string& problem);

// "0644": the permission bits of `mode`.
std::string mode_text(mode_t mode);
