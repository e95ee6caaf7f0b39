#include "nbd/nbd_medium.h"

#include <libnbd.h>

#include <cerrno>

namespace {

// A connection that went away is a device gone; anything else the server
// refused is an error of the medium.
int nbd_failure() {
  const int error = nbd_get_errno();
  return error == 0 ? EIO : error == ENOTCONN ? ESHUTDOWN : error;
}

// A connection no other thread is using, taken until `done`; when every
// one is in use, one of them anyway (a handle serves one call at a time).
struct Taken {
  NbdMedium& n;
  unsigned index;
  bool held;
  explicit Taken(NbdMedium& medium) : n(medium), index(0), held(false) {
    const unsigned start = n.next.fetch_add(1, std::memory_order_relaxed);
    for (unsigned k = 0; k < n.connections && !held; ++k) {
      index = (start + k) % n.connections;
      held = !n.busy[index].exchange(true, std::memory_order_acquire);
    }
    if (!held) index = start % n.connections;
  }
  ~Taken() {
    if (held) n.busy[index].store(false, std::memory_order_release);
  }
  nbd_handle* handle() const { return n.handles[index]; }
};

int nbd_read(void* context, uint64_t first, uint32_t count, uint8_t* buffer) {
  Taken t(*static_cast<NbdMedium*>(context));
  if (nbd_pread(t.handle(), buffer, size_t{count} * medium_sector_size,
                first * medium_sector_size, 0) != 0)
    return nbd_failure();
  return 0;
}

int nbd_write(void* context, uint64_t first, uint32_t count, const uint8_t* buffer) {
  Taken t(*static_cast<NbdMedium*>(context));
  if (nbd_pwrite(t.handle(), buffer, size_t{count} * medium_sector_size,
                 first * medium_sector_size, 0) != 0)
    return nbd_failure();
  return 0;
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
  out.medium = {nbd_read, writable ? nbd_write : nullptr, nbd_sync, &out,
                out.bytes / medium_sector_size,
                preferred >= 512 && preferred <= 65536 ? static_cast<uint32_t>(preferred)
                                                       : medium_sector_size};
  return 0;
}
