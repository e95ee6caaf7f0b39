#include "nbd/nbd_medium.h"

#include <libnbd.h>

#include <algorithm>
#include <cerrno>

#include "base/wipe.h"

namespace {

// A connection that went away is a device gone; anything else the server
// refused is an error of the medium.
int nbd_failure() {
  const int error = nbd_get_errno();
  return error == 0 ? EIO : error == ENOTCONN ? ESHUTDOWN : error;
}

// A connection no other thread is using, taken until `done`; when every
// one is in use, one of them anyway (a handle serves one call at a time).
// The connection that reads ahead is never taken.
struct Taken {
  NbdMedium& n;
  unsigned index;
  bool held;
  explicit Taken(NbdMedium& medium) : n(medium), index(0), held(false) {
    const unsigned shared =
        n.ahead.on.load() && n.connections > 1 ? n.connections - 1 : n.connections;
    const unsigned start = n.next.fetch_add(1, std::memory_order_relaxed);
    for (unsigned k = 0; k < shared && !held; ++k) {
      index = (start + k) % shared;
      held = !n.busy[index].exchange(true, std::memory_order_acquire);
    }
    if (!held) index = start % shared;
  }
  ~Taken() {
    if (held) n.busy[index].store(false, std::memory_order_release);
  }
  nbd_handle* handle() const { return n.handles[index]; }
};

int read_shared(NbdMedium& n, uint64_t first, uint32_t count, uint8_t* buffer) {
  Taken t(n);
  if (nbd_pread(t.handle(), buffer, size_t{count} * medium_sector_size,
                first * medium_sector_size, 0) != 0)
    return nbd_failure();
  return 0;
}

// ---- reading ahead (the caller holds `reading`) ----

uint8_t* slot_bytes(NbdMedium& n, const NbdAhead& a) {
  return n.ahead.memory.data + size_t(&a - n.ahead.slots.data()) * nbd_read_ahead_most_bytes;
}

// Waits for the slot's request: 0, or the errno it failed with. A
// connection that fails reads ahead no more; its requests end with it,
// before the memory goes. The poll is timed: where the writes share the
// connection, their own waits may take the reply this one waits for, and
// then nothing more may come to end an untimed poll.
int settle(NbdMedium& n, NbdAhead& a) {
  nbd_handle* h = n.handles[n.ahead.connection];
  int error = 0;
  while (a.cookie != 0) {
    const int done = nbd_aio_command_completed(h, static_cast<uint64_t>(a.cookie));
    if (done == 1) {
      a.cookie = 0;
    } else if (done == -1) {  // the request failed (a sector that cannot be read)
      error = nbd_failure();
      a.cookie = 0;
    } else if (nbd_poll(h, 20) == -1) {
      error = nbd_failure();
      a.cookie = 0;
      n.ahead.on.store(false);
    }
  }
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
  const uint32_t stretch = nbd_read_ahead_requests * count;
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
  while (n.ahead.on.load() && next < horizon && next < n.medium.sectors) {
    const auto sectors = static_cast<uint32_t>(std::min<uint64_t>(stretch, n.medium.sectors - next));
    NbdAhead* free_slot = nullptr;
    {
      std::lock_guard<std::mutex> hold(n.ahead.lock);
      for (NbdAhead& a : n.ahead.slots)
        if (a.count == 0 && free_slot == nullptr) free_slot = &a;
      if (free_slot == nullptr) return;
      *free_slot = {next, sectors, 0, false};
    }
    const int64_t cookie =
        nbd_aio_pread(n.handles[n.ahead.connection], slot_bytes(n, *free_slot),
                      size_t{sectors} * medium_sector_size, next * medium_sector_size,
                      NBD_NULL_COMPLETION, 0);
    if (cookie <= 0) {
      std::lock_guard<std::mutex> hold(n.ahead.lock);
      *free_slot = NbdAhead{};
      return;
    }
    free_slot->cookie = cookie;
    next += sectors;
  }
}

int nbd_read(void* context, uint64_t first, uint32_t count, uint8_t* buffer) {
  auto& n = *static_cast<NbdMedium*>(context);
  const size_t bytes = size_t{count} * medium_sector_size;
  if (!n.ahead.on.load() || bytes > nbd_read_ahead_request_bytes)
    return read_shared(n, first, count, buffer);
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
    std::copy_n(slot_bytes(n, *hit) + (first - hit->first) * medium_sector_size, bytes, buffer);
    done = true;
  }
  // A stretch read to its end, or that failed, is of no more use.
  if (hit != nullptr && (!done || first + count == hit->first + hit->count)) retire(n, *hit);
  // Not read ahead, or that failed: asked again, so that the error is
  // this request's own.
  int error = 0;
  if (!done && !n.ahead.on.load()) {
    error = read_shared(n, first, count, buffer);
  } else if (!done && nbd_pread(n.handles[n.ahead.connection], buffer, bytes,
                                first * medium_sector_size, 0) != 0) {
    error = nbd_failure();
  }
  if (error == 0 && n.ahead.on.load()) read_ahead(n, first + count, count);
  return error;
}

int nbd_write(void* context, uint64_t first, uint32_t count, const uint8_t* buffer) {
  auto& n = *static_cast<NbdMedium*>(context);
  int error = 0;
  {
    Taken t(n);
    if (nbd_pwrite(t.handle(), buffer, size_t{count} * medium_sector_size,
                   first * medium_sector_size, 0) != 0)
      error = nbd_failure();
  }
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
  // A server that offers no flush writes through.
  if (nbd_can_flush(n.handles[0]) != 1) return 0;
  return nbd_flush(n.handles[0], 0) == 0 ? 0 : nbd_failure();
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

}  // namespace

NbdMedium::~NbdMedium() {
  for (nbd_handle*& h : handles)
    if (h != nullptr) nbd_close(h);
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
  for (nbd_handle*& old : out.handles) {
    if (old != nullptr) nbd_close(old);
    old = nullptr;
  }
  out.handles[0] = h;
  out.connections = 1;
  // More connections only where the server keeps them consistent.
  if (nbd_can_multi_conn(h) == 1)
    while (out.connections < nbd_most_connections) {
      nbd_handle* more = connect(uri);
      if (more == nullptr) break;
      out.handles[out.connections++] = more;
    }
  out.read_only = read_only;
  out.bytes = static_cast<uint64_t>(size);
  // The last connection reads ahead (the only one shares it: its reads
  // ahead are in flight while the writes wait their turn).
  out.ahead.on.store(false);
  out.ahead.slots = {};
  {
    out.ahead.memory = SecretBuffer(size_t{nbd_read_ahead_depth} * nbd_read_ahead_most_bytes);
    out.ahead.connection = out.connections - 1;
    out.ahead.on.store(out.ahead.memory.data != nullptr);
  }
  out.medium = {nbd_read, writable ? nbd_write : nullptr, nbd_sync, &out,
                out.bytes / medium_sector_size,
                preferred >= 512 && preferred <= 65536 ? static_cast<uint32_t>(preferred)
                                                       : medium_sector_size};
  return 0;
}
