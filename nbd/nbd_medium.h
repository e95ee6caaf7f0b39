// A disk served over NBD as a medium, named by an NBD URI as QEMU takes
// one: nbd://HOST[:PORT]/EXPORT, nbds://... (TLS), nbd+unix:///EXPORT?socket=PATH
// and nbds+unix://... Through qemu-nbd that is any disk image format QEMU
// knows (qcow2, VMDK, VDI, VHDX); through nbdkit, a remote or composed
// disk. A sync is an NBD flush, so that what a pass makes durable is
// durable at the server. Where the server says its connections are
// consistent with one another (multi-conn), a few connections serve the
// threads of a pass side by side. The connections are closed when the
// record goes.
//
// A round trip to the server costs more than the transfer of a track, so
// where there are two connections or more, one of them reads ahead: after
// a read, the sectors of the next few requests of the same size are asked
// for at once, a stretch of them in one request (in locked memory, wiped
// once read: they may be plaintext), and the reader that comes for them
// finds them there or in flight. A write over
// a range read ahead throws that range away first, so a read never gives
// what was there before a write.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/medium.h"
#include "base/secret_buffer.h"

struct nbd_handle;

inline constexpr unsigned nbd_most_connections = 4;
// Up to two stretches of eight requests' sectors each are read ahead in
// one request a stretch: fewer round trips, fewer system calls.
inline constexpr unsigned nbd_read_ahead_depth = 2;
inline constexpr uint32_t nbd_read_ahead_requests = 8;
inline constexpr size_t nbd_read_ahead_most_bytes = 256 * 1024;  // a stretch
inline constexpr size_t nbd_read_ahead_request_bytes =  // a request larger is not read ahead
    nbd_read_ahead_most_bytes / nbd_read_ahead_requests;

// One stretch read ahead (its bytes in the slot's part of the memory).
struct NbdAhead {
  uint64_t first = 0;
  uint32_t count = 0;   // sectors; 0: the slot is free
  int64_t cookie = 0;   // the request's, until it is settled
  bool stale = false;   // a write over it ended: never given to a reader
};

struct NbdReadAhead {
  // The reading connection and the slots' requests belong to one reader
  // at a time; `slots` changes only under `lock`, which writes take too,
  // briefly, to mark what they overwrote.
  std::mutex reading;
  std::mutex lock;
  SecretBuffer memory;  // nbd_read_ahead_depth slots of the most bytes
  std::array<NbdAhead, nbd_read_ahead_depth> slots{};
  unsigned connection = 0;  // its own; the others serve everything else
  std::atomic<bool> on{false};  // off for good once that connection fails
};

struct NbdMedium {
  std::array<nbd_handle*, nbd_most_connections> handles{};
  std::array<std::atomic<bool>, nbd_most_connections> busy{};
  unsigned connections = 0;
  std::atomic<unsigned> next{0};
  bool read_only = false;  // the export can only be read
  uint64_t bytes = 0;
  NbdReadAhead ahead;
  Medium medium;

  NbdMedium() = default;
  NbdMedium(const NbdMedium&) = delete;
  NbdMedium& operator=(const NbdMedium&) = delete;
  ~NbdMedium();
};

// True when `name` is an NBD URI (its scheme is one of the four above).
bool is_nbd_uri(const std::string& name);

// Connects to the export: 0, or an errno with `error` saying why in one
// line. Asked for `writable`, an export that can only be read is refused
// (EROFS).
[[nodiscard]] int nbd_medium_open(const std::string& uri, bool writable, NbdMedium& out,
                                  std::string& error);
