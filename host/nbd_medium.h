// A disk served over NBD as a medium, named by an NBD URI as QEMU takes
// one: nbd://HOST[:PORT]/EXPORT, nbds://... (TLS), nbd+unix:///EXPORT?socket=PATH
// and nbds+unix://... Through qemu-nbd that is any disk image format QEMU
// knows (qcow2, VMDK, VDI, VHDX); through nbdkit, a remote or composed
// disk. A sync is an NBD flush, so that what a pass makes durable is
// durable at the server. The connection is closed when the record goes.
#pragma once

#include <string>

#include "base/medium.h"

struct nbd_handle;

struct NbdMedium {
  nbd_handle* handle = nullptr;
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
