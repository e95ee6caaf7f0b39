// A disk served over NBD as a medium, named by an NBD URI as QEMU takes
// one: nbd://HOST[:PORT]/EXPORT, nbds://... (TLS), nbd+unix:///EXPORT?socket=PATH
// and nbds+unix://... Through qemu-nbd that is any disk image format QEMU
// knows (qcow2, VMDK, VDI, VHDX); through nbdkit, a remote or composed
// disk. A sync is an NBD flush, so that what a pass makes durable is
// durable at the server. The connections are closed when the record goes.
//
// A round trip to the server costs more than the transfer of a track, so
// requests are kept in flight side by side:
//   - each connection has a thread of its own that drives it (libnbd's
//     asynchronous commands), and a caller of `read`, `write` or `sync`
//     only issues its command and sleeps until that thread has its reply:
//     any number of callers share one connection, each with its request
//     in flight (a pass's writing threads: nbd_writes_in_flight);
//   - where the server says its connections are consistent with one
//     another (multi-conn), a few connections serve the callers;
//   - the reads are read ahead, on the last connection: after a read, the
//     sectors of the next few requests of the same size are asked for at
//     once, a stretch of them in one request (in locked memory, wiped once
//     read: they may be plaintext), and the reader that comes for them
//     finds them there or in flight. A write over a range read ahead
//     throws that range away, so a read never gives what was there before
//     a write.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/medium.h"
#include "base/secret_buffer.h"
#include "workers/workers.h"

struct nbd_handle;

inline constexpr unsigned nbd_most_connections = 4;
// The writes a pass keeps in flight over an export: a server answers a
// request of a track in a round trip, and a few dozen of them side by side
// keep qemu-nbd and nbdkit busy.
inline constexpr uint32_t nbd_writes_in_flight = 16;
// ... and a write of about this many bytes (a few tracks in a row) costs a
// server little more than one of a track.
inline constexpr size_t nbd_write_bytes = 1024 * 1024;
// Requests in flight at once, every caller's and the reads ahead; a caller
// that finds none free waits for one.
inline constexpr unsigned nbd_most_requests = 64;
// Up to two stretches of eight requests' sectors each are read ahead in
// one request a stretch: fewer round trips, fewer system calls.
inline constexpr unsigned nbd_read_ahead_depth = 2;
inline constexpr uint32_t nbd_read_ahead_requests = 8;
inline constexpr size_t nbd_read_ahead_most_bytes = 256 * 1024;  // a stretch
inline constexpr size_t nbd_read_ahead_request_bytes =  // a request larger is not read ahead
    nbd_read_ahead_most_bytes / nbd_read_ahead_requests;

// A command in flight: the connection's thread sets `error` (0 or an
// errno), then `settled`, which its caller sleeps on.
struct NbdRequest {
  std::atomic<uint32_t> settled{1};
  int error = 0;
};

// One connection and the thread that drives it, which polls its socket
// and `kick`, an eventfd that a caller writes when its command could not be
// sent whole at once (the thread then sends the rest) and the record
// writes when the thread is to end.
struct NbdConnection {
  nbd_handle* handle = nullptr;
  int kick = -1;
  std::atomic<bool> ending{false};
  WorkerThread driver;
};

// One stretch read ahead (its bytes in the slot's part of the memory).
struct NbdAhead {
  uint64_t first = 0;
  uint32_t count = 0;   // sectors; 0: the slot is free
  NbdRequest* request = nullptr;  // until it is settled
  bool stale = false;   // a write over it ended: never given to a reader
};

struct NbdReadAhead {
  // The slots' requests belong to one reader at a time; `slots` changes
  // only under `lock`, which writes take too, briefly, to mark what they
  // overwrote.
  std::mutex reading;
  std::mutex lock;
  SecretBuffer memory;  // nbd_read_ahead_depth slots of the most bytes
  std::array<NbdAhead, nbd_read_ahead_depth> slots{};
  unsigned connection = 0;  // its own; the others serve everything else
  std::atomic<bool> on{false};  // off for good once that connection fails
};

struct NbdMedium {
  std::array<NbdConnection, nbd_most_connections> links{};
  unsigned connections = 0;
  std::atomic<unsigned> next{0};
  // The pool of requests: bit i of `free_requests` set while requests[i]
  // is free; `requests_freed` moves whenever one is given back.
  std::array<NbdRequest, nbd_most_requests> requests{};
  std::atomic<uint64_t> free_requests{~uint64_t{0}};
  std::atomic<uint32_t> requests_freed{0};
  bool read_only = false;  // the export can only be read
  uint64_t bytes = 0;
  // The most a request may move: what the server says it takes, at most
  // 32 MiB (what every server takes); a larger read or write goes in pieces.
  uint32_t most_sectors = 0;
  NbdReadAhead ahead;
  Medium medium;

  NbdMedium() = default;
  NbdMedium(const NbdMedium&) = delete;
  NbdMedium& operator=(const NbdMedium&) = delete;
  ~NbdMedium();
};

// True when `name` is an NBD URI (its scheme is one of the four above).
bool is_nbd_uri(const std::string& name);

// How many whole tracks of `track_bytes` in a row a pass best writes in
// one request: up to nbd_write_bytes, within the server's maximum; at
// least one.
uint32_t nbd_tracks_a_write(const NbdMedium& medium, size_t track_bytes);

// Connects to the export: 0, or an errno with `error` saying why in one
// line. Asked for `writable`, an export that can only be read is refused
// (EROFS).
[[nodiscard]] int nbd_medium_open(const std::string& uri, bool writable, NbdMedium& out,
                                  std::string& error);
