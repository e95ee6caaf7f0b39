/*
 * Judges owner and mode bits against the effective user and puts the reason in words for the
 * caller's message. One check takes a stat the caller already has, the other finds and examines
 * the folder itself.
 */
#include "host/own_file.h"

#include <unistd.h>

#include <cstdio>

std::string mode_text(mode_t mode) {
  // The mask leaves four octal digits at most, so they fit with their terminator.
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool owned_and_writable_only_by_user(const struct stat& st, std::string& problem) {
  if (st.st_uid != geteuid()) {
    problem = "belongs to user " + std::to_string(st.st_uid) + ", not to the user running it (" +
              std::to_string(geteuid()) + ")";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    problem = "may be written by other users (mode " + mode_text(st.st_mode) + ")";
    return false;
  }
  return true;
}

bool folder_safe_for(const std::string& path, std::string& problem) {
  size_t slash = path.find_last_of('/');
  // "key" gives ".", "/key" gives "/", and "/a/key" gives "/a".
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return true;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  if ((st.st_mode & S_ISVTX) != 0 && st.st_uid == geteuid()) return true;
  problem = "lies in the folder " + folder + ", which other users may write (mode " +
            mode_text(st.st_mode) + ", owner " + std::to_string(st.st_uid) + ")";
  return false;
}
