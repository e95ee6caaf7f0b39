// drellic-img mount: the files of an encrypted floppy or partition at a
// folder, through the decrypted view as the nbdkit filter serves it. The
// composition is three programs of the host, started without a shell:
//   nbdfuse WORK/disk [ nbdkit [-r] file IMAGE --filter=drellic ... ]
//                     the view as one file (nbdkit started by nbdfuse,
//                     over a socket only they share)
//   fusefat -f -o ro|rw+ WORK/disk DIR
//                     its FAT file system at DIR
// A keeper process of its own session holds them: once DIR is unmounted
// (fusermount3 -u DIR, or drellic-img unmount DIR) it unmounts the view,
// waits for every program it started and removes WORK, so that nothing is
// left behind. The caller returns once DIR is ready.
#pragma once

#include <string>

struct MountRequest {
  std::string image;     // absolute
  std::string dir;       // absolute
  std::string key_file;  // absolute
  char letter = 0;       // 0: the filter's default
  bool writable = false;
  std::string filter;    // the filter, by path or by nbdkit's name ("drellic")
  std::string state_dir; // the journals of unfinished disks (empty: the default)
};

// 0 once DIR shows the files; else non-zero with `error` in one line (the
// filter's own line when it refused the disk).
int mount_image(const MountRequest& request, std::string& error);

// Unmounts DIR (fusermount3 -u): 0, or non-zero with `error`.
int unmount_dir(const std::string& dir, std::string& error);
