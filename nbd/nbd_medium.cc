#include "nbd/nbd_medium.h"

#include <libnbd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/wipe.h"

namespace {

// A connection that went away is a device gone; anything else the server
// refused is an error of the medium.
int nbd_errno(int error) { return error == 0 ? EIO : error == ENOTCONN ? ESHUTDOWN : error; }
int nbd_failure() { return nbd_errno(nbd_get_errno()); }

// ---- the connection's thread ----

void kick(const NbdConnection& c) {
  const uint64_t one = 1;
  while (write(c.kick, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Moves the connection's commands along as its socket allows, until the
// record ends it. Replies settle their requests (libnbd calls the
// completion and then the free callback of each command here). A
// connection that died is polled no more: its commands are settled with
// its error, and new ones fail as they are issued.
void drive(void* context) {
  NbdConnection& c = *static_cast<NbdConnection*>(context);
  nbd_handle* h = c.handle;
  while (!c.ending.load(std::memory_order_acquire)) {
    pollfd fds[2] = {{-1, 0, 0}, {c.kick, POLLIN, 0}};
    const unsigned direction = nbd_aio_get_direction(h);
    const short events = static_cast<short>(
        ((direction & LIBNBD_AIO_DIRECTION_READ) ? POLLIN : 0) |
        ((direction & LIBNBD_AIO_DIRECTION_WRITE) ? POLLOUT : 0));
    if (events != 0 && nbd_aio_is_dead(h) != 1 && nbd_aio_is_closed(h) != 1)
      fds[0] = {nbd_aio_get_fd(h), events, 0};
    if (poll(fds, 2, -1) < 0) continue;  // EINTR (no signal is delivered here)
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      (void)!read(c.kick, &count, sizeof count);
    }
    // The direction again: a caller may have moved it meanwhile.
    const unsigned now = nbd_aio_get_direction(h);
    if ((now & LIBNBD_AIO_DIRECTION_READ) && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
      nbd_aio_notify_read(h);
    else if ((now & LIBNBD_AIO_DIRECTION_WRITE) && (fds[0].revents & (POLLOUT | POLLHUP | POLLERR)))
      nbd_aio_notify_write(h);
  }
}

// ---- requests ----

NbdRequest& take_request(NbdMedium& n) {
  for (;;) {
    const uint32_t seen = n.requests_freed.load(std::memory_order_acquire);
    uint64_t free = n.free_requests.load(std::memory_order_relaxed);
    while (free != 0) {
      const unsigned i = static_cast<unsigned>(std::countr_zero(free));
      if (n.free_requests.compare_exchange_weak(free, free & ~(uint64_t{1} << i),
                                                std::memory_order_acquire)) {
        NbdRequest& r = n.requests[i];
        r.error = 0;
        r.settled.store(0, std::memory_order_relaxed);
        return r;
      }
    }
    workers_wait_change(n.requests_freed, seen);
  }
}

void give_back(NbdMedium& n, NbdRequest& r) {
  n.free_requests.fetch_or(uint64_t{1} << (&r - n.requests.data()), std::memory_order_release);
  n.requests_freed.fetch_add(1, std::memory_order_release);
  workers_wake(n.requests_freed);
}

int command_completed(void* user_data, int* error) {
  static_cast<NbdRequest*>(user_data)->error = *error;
  return 1;  // retired: nobody asks libnbd for it
}

// Called once a command will be called back no more, also when it could
// not be issued. The request stays in the pool, so a wake that comes after
// its caller went on wakes nothing it should not.
void command_settled(void* user_data) {
  auto& r = *static_cast<NbdRequest*>(user_data);
  r.settled.store(1, std::memory_order_release);
  workers_wake(r.settled);
}

nbd_completion_callback settling(NbdRequest& r) {
  return nbd_completion_callback{command_completed, &r, command_settled};
}

// The command just issued (`cookie`) is the connection's thread's to see
// through: where it could not be sent whole at once, the thread is told to
// send the rest. 0, or why it could not be issued.
int issued(const NbdConnection& c, int64_t cookie) {
  if (cookie < 0) return nbd_failure();
  if (nbd_aio_get_direction(c.handle) & LIBNBD_AIO_DIRECTION_WRITE) kick(c);
  return 0;
}

// Waits for the request to settle: 0 or its errno (`issue_error` when it
// was never issued). The request goes back to the pool.
int settle_request(NbdMedium& n, NbdRequest& r, int issue_error) {
  for (uint32_t v; (v = r.settled.load(std::memory_order_acquire)) == 0;)
    workers_wait_change(r.settled, v);
  const int error = issue_error != 0 ? issue_error : r.error != 0 ? nbd_errno(r.error) : 0;
  give_back(n, r);
  return error;
}

// The connection for a caller: round the ones that do not read ahead.
NbdConnection& shared_connection(NbdMedium& n) {
  const unsigned shared =
      n.ahead.on.load() && n.connections > 1 ? n.connections - 1 : n.connections;
  return n.links[n.next.fetch_add(1, std::memory_order_relaxed) % shared];
}

// A read or write of `count` sectors on connection c, in pieces the
// server takes, each issued once the one before it is settled.
int transfer(NbdMedium& n, NbdConnection& c, bool write, uint64_t first, uint32_t count,
             uint8_t* buffer) {
  while (count > 0) {
    const uint32_t piece = std::min(count, n.most_sectors);
    const size_t bytes = size_t{piece} * medium_sector_size;
    const uint64_t at = first * medium_sector_size;
    NbdRequest& r = take_request(n);
    const int64_t cookie = write ? nbd_aio_pwrite(c.handle, buffer, bytes, at, settling(r), 0)
                                 : nbd_aio_pread(c.handle, buffer, bytes, at, settling(r), 0);
    if (int error = settle_request(n, r, issued(c, cookie))) return error;
    first += piece;
    count -= piece;
    buffer += bytes;
  }
  return 0;
}

// ---- reading ahead (the caller holds `reading`) ----

uint8_t* slot_bytes(NbdMedium& n, const NbdAhead& a) {
  return n.ahead.memory.data + size_t(&a - n.ahead.slots.data()) * nbd_read_ahead_most_bytes;
}

// Waits for the slot's request: 0, or the errno it failed with. A
// connection that went away reads ahead no more.
int settle(NbdMedium& n, NbdAhead& a) {
  if (a.request == nullptr) return 0;
  const int error = settle_request(n, *a.request, 0);
  a.request = nullptr;
  if (error == ESHUTDOWN) n.ahead.on.store(false);
  return error;
}

// Settles the slot's request, wipes its bytes and frees it.
void retire(NbdMedium& n, NbdAhead& a) {
  settle(n, a);
  secure_wipe(slot_bytes(n, a), size_t{a.count} * medium_sector_size);
  std::lock_guard<std::mutex> hold(n.ahead.lock);
  a = NbdAhead{};
}

// From `from` on, for requests of `count` sectors: the stretches not asked
// for yet, up to nbd_read_ahead_depth of them, each of whole requests, and
// the slots off that course retired.
void read_ahead(NbdMedium& n, uint64_t from, uint32_t count) {
  const uint32_t stretch = std::clamp(n.most_sectors / count, 1u, nbd_read_ahead_requests) * count;
  const uint64_t horizon = from + uint64_t{nbd_read_ahead_depth} * stretch;
  auto wanted = [&](const NbdAhead& a) {
    return !a.stale && a.first + a.count > from && a.first < horizon;
  };
  std::array<bool, nbd_read_ahead_depth> off_course{};
  uint64_t next = from;
  {
    std::lock_guard<std::mutex> hold(n.ahead.lock);
    for (size_t i = 0; i < off_course.size(); ++i) {
      const NbdAhead& a = n.ahead.slots[i];
      off_course[i] = a.count != 0 && !wanted(a);
      if (a.count != 0 && !off_course[i]) next = std::max(next, a.first + a.count);
    }
  }
  for (size_t i = 0; i < off_course.size(); ++i)
    if (off_course[i]) retire(n, n.ahead.slots[i]);
  NbdConnection& c = n.links[n.ahead.connection];
  while (n.ahead.on.load() && next < horizon && next < n.medium.sectors) {
    const auto sectors = static_cast<uint32_t>(std::min<uint64_t>(stretch, n.medium.sectors - next));
    NbdAhead* free_slot = nullptr;
    {
      std::lock_guard<std::mutex> hold(n.ahead.lock);
      for (NbdAhead& a : n.ahead.slots)
        if (a.count == 0 && free_slot == nullptr) free_slot = &a;
      if (free_slot == nullptr) return;
      *free_slot = {next, sectors, nullptr, false};
    }
    NbdRequest& r = take_request(n);
    free_slot->request = &r;
    const int64_t cookie = nbd_aio_pread(c.handle, slot_bytes(n, *free_slot),
                                         size_t{sectors} * medium_sector_size,
                                         next * medium_sector_size, settling(r), 0);
    if (issued(c, cookie) != 0) {
      retire(n, *free_slot);
      return;
    }
    next += sectors;
  }
}

int nbd_read(void* context, uint64_t first, uint32_t count, uint8_t* buffer) {
  auto& n = *static_cast<NbdMedium*>(context);
  const size_t bytes = size_t{count} * medium_sector_size;
  if (!n.ahead.on.load() || bytes > nbd_read_ahead_request_bytes || count > n.most_sectors)
    return transfer(n, shared_connection(n), false, first, count, buffer);
  std::lock_guard<std::mutex> reader(n.ahead.reading);
  NbdAhead* hit = nullptr;
  {
    std::lock_guard<std::mutex> hold(n.ahead.lock);
    for (NbdAhead& a : n.ahead.slots)
      if (a.count != 0 && !a.stale && a.first <= first && first + count <= a.first + a.count)
        hit = &a;
  }
  bool done = false;
  if (hit != nullptr && settle(n, *hit) == 0) {
    // A write may have ended over it while it was in flight.
    std::lock_guard<std::mutex> hold(n.ahead.lock);
    if (!hit->stale) {
      std::copy_n(slot_bytes(n, *hit) + (first - hit->first) * medium_sector_size, bytes, buffer);
      done = true;
    }
  }
  // A stretch read to its end, or that failed, is of no more use.
  if (hit != nullptr && (!done || first + count == hit->first + hit->count)) retire(n, *hit);
  // Not read ahead, or that failed: asked again, so that the error is
  // this request's own.
  int error = 0;
  if (!done)
    error = transfer(n, n.ahead.on.load() ? n.links[n.ahead.connection] : shared_connection(n),
                     false, first, count, buffer);
  if (error == 0 && n.ahead.on.load()) read_ahead(n, first + count, count);
  return error;
}

int nbd_write(void* context, uint64_t first, uint32_t count, const uint8_t* buffer) {
  auto& n = *static_cast<NbdMedium*>(context);
  const int error =
      transfer(n, shared_connection(n), true, first, count, const_cast<uint8_t*>(buffer));
  // What was read ahead over these sectors may be older than the write,
  // whenever it was asked for: once the write is done, no reader gets it.
  // (A read that overlaps the write may give either.)
  if (n.ahead.on.load()) {
    std::lock_guard<std::mutex> hold(n.ahead.lock);
    for (NbdAhead& a : n.ahead.slots)
      if (a.count != 0 && a.first < first + count && first < a.first + a.count) a.stale = true;
  }
  return error;
}

// With multi-conn, a flush on one connection covers the writes every
// connection has completed.
int nbd_sync(void* context) {
  auto& n = *static_cast<NbdMedium*>(context);
  NbdConnection& c = n.links[0];
  // A server that offers no flush writes through.
  if (nbd_can_flush(c.handle) != 1) return 0;
  NbdRequest& r = take_request(n);
  return settle_request(n, r, issued(c, nbd_aio_flush(c.handle, settling(r), 0)));
}

nbd_handle* connect(const std::string& uri) {
  nbd_handle* h = nbd_create();
  if (h == nullptr) return nullptr;
  // The URI may not make libnbd read local files (a TLS key named in it).
  nbd_set_uri_allow_local_file(h, false);
  if (nbd_connect_uri(h, uri.c_str()) != 0) {
    nbd_close(h);
    return nullptr;
  }
  return h;
}

// Ends the connection's thread and closes it: a command still in flight
// is settled as it closes.
void disconnect(NbdConnection& c) {
  if (c.driver.running) {
    c.ending.store(true, std::memory_order_release);
    kick(c);
    thread_join(c.driver);
  }
  if (c.handle != nullptr) nbd_close(c.handle);
  if (c.kick >= 0) close(c.kick);
  c.handle = nullptr;
  c.kick = -1;
  c.ending.store(false);
}

// The connection's thread, for a handle just connected: false (and the
// handle closed) when it cannot be had.
bool attach(NbdConnection& c, nbd_handle* h) {
  c.handle = h;
  c.kick = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c.kick < 0 || !thread_start(c.driver, drive, &c)) {
    disconnect(c);
    return false;
  }
  return true;
}

}  // namespace

NbdMedium::~NbdMedium() {
  for (NbdConnection& c : links) disconnect(c);
}

uint32_t nbd_tracks_a_write(const NbdMedium& medium, size_t track_bytes) {
  const size_t most = std::min(nbd_write_bytes, size_t{medium.most_sectors} * medium_sector_size);
  return static_cast<uint32_t>(std::max<size_t>(1, most / std::max<size_t>(1, track_bytes)));
}

bool is_nbd_uri(const std::string& name) {
  for (const char* scheme : {"nbd://", "nbds://", "nbd+unix://", "nbds+unix://"})
    if (name.starts_with(scheme)) return true;
  return false;
}

int nbd_medium_open(const std::string& uri, bool writable, NbdMedium& out, std::string& error) {
  if (!is_nbd_uri(uri)) {
    error = uri + ": not an NBD URI (nbd://, nbds://, nbd+unix:// or nbds+unix://)";
    return EINVAL;
  }
  nbd_handle* h = nbd_create();
  if (h == nullptr) {
    error = std::string("NBD: ") + nbd_get_error();
    return ENOMEM;
  }
  auto fail = [&](int e) {
    error = uri + ": " + nbd_get_error();
    nbd_close(h);
    return e;
  };
  // The URI may not make libnbd read local files (a TLS key named in it).
  nbd_set_uri_allow_local_file(h, false);
  if (nbd_connect_uri(h, uri.c_str()) != 0) return fail(nbd_failure());
  const int64_t size = nbd_get_size(h);
  if (size < 0) return fail(nbd_failure());
  const bool read_only = nbd_is_read_only(h) == 1;
  if (writable && read_only) {
    error = uri + ": the export can only be read";
    nbd_close(h);
    return EROFS;
  }
  const int64_t preferred = nbd_get_block_size(h, LIBNBD_SIZE_PREFERRED);
  constexpr int64_t most_bytes = 32 << 20;
  const int64_t most = nbd_get_block_size(h, LIBNBD_SIZE_MAXIMUM);
  out.most_sectors = static_cast<uint32_t>(
      std::max<int64_t>(1, (most > 0 ? std::min(most, most_bytes) : most_bytes) / medium_sector_size));
  const bool multi_conn = nbd_can_multi_conn(h) == 1;
  for (NbdConnection& c : out.links) disconnect(c);
  out.connections = 0;
  if (!attach(out.links[0], h)) {
    error = uri + ": the connection's thread could not start: " + std::strerror(EAGAIN);
    return EAGAIN;
  }
  out.connections = 1;
  // More connections only where the server keeps them consistent.
  while (multi_conn && out.connections < nbd_most_connections) {
    nbd_handle* more = connect(uri);
    if (more == nullptr || !attach(out.links[out.connections], more)) break;
    ++out.connections;
  }
  out.read_only = read_only;
  out.bytes = static_cast<uint64_t>(size);
  // The last connection reads ahead (the only one shares it with the
  // writes).
  out.ahead.on.store(false);
  out.ahead.slots = {};
  out.ahead.memory = SecretBuffer(size_t{nbd_read_ahead_depth} * nbd_read_ahead_most_bytes);
  out.ahead.connection = out.connections - 1;
  out.ahead.on.store(out.ahead.memory.data != nullptr);
  out.medium = {nbd_read, writable ? nbd_write : nullptr, nbd_sync, &out,
                out.bytes / medium_sector_size,
                preferred >= 512 && preferred <= 65536 ? static_cast<uint32_t>(preferred)
                                                       : medium_sector_size};
  return 0;
}
