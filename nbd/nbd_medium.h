// A disk served over NBD as a medium, named by an NBD URI as QEMU takes
// one: nbd://HOST[:PORT]/EXPORT, nbds://... (TLS), nbd+unix:///EXPORT?socket=PATH
// and nbds+unix://... Through qemu-nbd that is any disk image format QEMU
// knows (qcow2, VMDK, VDI, VHDX); through nbdkit, a remote or composed
// disk. A sync is an NBD flush, so that what a pass makes durable is
// durable at the server. Where the server says its connections are
// consistent with one another (multi-conn), a few connections serve the
// threads of a pass side by side. The connections are closed when the
// record goes.
#pragma once

#include <array>
#include <atomic>
#include <string>

#include "base/medium.h"

struct nbd_handle;

inline constexpr unsigned nbd_most_connections = 4;

struct NbdMedium {
  std::array<nbd_handle*, nbd_most_connections> handles{};
  std::array<std::atomic<bool>, nbd_most_connections> busy{};
  unsigned connections = 0;
  std::atomic<unsigned> next{0};
  bool read_only = false;  // the export can only be read
  uint64_t bytes = 0;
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
