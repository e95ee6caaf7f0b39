// drellic-img mount: the files of an encrypted floppy or partition at a
// folder, through the decrypted view as the nbdkit filter serves it. The
// image is a raw image or block device, an NBD URI, an evidence set (EWF,
// its segments found from the first) or a floppy archive (libdsk's
// formats); the last two are only ever read, and --rw is refused for them
// before anything starts. The composition is programs of the host, started
// without a shell, in a private folder WORK (mode 0700, in XDG_RUNTIME_DIR
// or /tmp):
//   ewfmount -v SET WORK/evidence
//                     an evidence set's data as one file, WORK/evidence/ewf1
//   WORK/archive.img  a floppy archive's sectors as they stand, still
//                     enciphered (mode 0600), copied by media/ before the
//                     keeper starts; a disk the filter would refuse is
//                     refused before anything of it is copied
//   nbdfuse WORK/view/disk [ nbdkit [-r] file FILE | nbd uri=URI
//                            --filter=drellic ... [--filter=ddrescue] ]
//                     the view as one file (nbdkit started by nbdfuse,
//                     over a socket only they share); the sectors the input
//                     never read (an acquisition error, a sector an archive
//                     holds as bad) fail with EIO through nbdkit's ddrescue
//                     filter and the mapfile WORK/map, never deciphered
//   fusefat -f -o ro|rw+ WORK/view/disk DIR
//                     its FAT file system at DIR
// A keeper process of its own session holds them: once DIR is unmounted
// (fusermount3 -u DIR, or drellic-img unmount DIR), or the keeper is sent
// SIGTERM (it then unmounts DIR itself), it unmounts the view and the
// evidence, waits for every program it started and removes WORK with
// everything in it, so that nothing is left behind; a mount that fails on
// the way, or whose caller ended before DIR was ready, undoes the same.
// The keeper ignores SIGHUP and SIGINT: it has no terminal. The caller
// returns once DIR is ready. An archive's sectors are held in locked
// memory until they are in WORK/archive.img.
#pragma once

#include <string>

struct MountRequest {
  std::string image;     // absolute, or an NBD URI
  std::string dir;       // absolute
  std::string key_file;  // absolute
  std::string format;    // libdsk's name of the archive's format (empty: by its content)
  char letter = 0;       // 0: the filter's default
  bool writable = false;
  std::string filter;    // the filter, by path or by nbdkit's name ("drellic")
  std::string state_dir; // the journals of unfinished disks (empty: the default)
};

// 0 once DIR shows the files, with `unread` saying in one line which
// sectors the input never read (empty when none); else `error` in one line
// (the filter's own line when it refused the disk) and 2 for a request
// refused before anything started (--rw for an input that is only read),
// 1 otherwise.
int mount_image(const MountRequest& request, std::string& error, std::string& unread);

// Unmounts DIR (fusermount3 -u): 0, or non-zero with `error`.
int unmount_dir(const std::string& dir, std::string& error);
