#include "platform/kestor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/secret_memory.h"
#include "host/own_file.h"

namespace {

int memory_fd = -1;
uint8_t* memory = nullptr;  // kestor_block_size bytes, MAP_SHARED on the file
KestorInterface answer_kind = KestorInterface::current;

// A freshly loaded driver: its tag, the BIOS service it hooked, no keys and
// an empty protection table.
std::array<uint8_t, kestor_block_size> fresh_block() {
  std::array<uint8_t, kestor_block_size> block{};
  block[0] = '1';
  block[1] = '3';
  block[2] = '0';
  block[3] = 'D';
  block[4] = static_cast<uint8_t>(bios_service_offset);
  block[5] = static_cast<uint8_t>(bios_service_offset >> 8);
  block[6] = static_cast<uint8_t>(bios_service_segment);
  block[7] = static_cast<uint8_t>(bios_service_segment >> 8);
  for (size_t i = 0; i < 4; ++i) {
    block[8 + i] = 0xFF;    // floppy check value
    block[120 + i] = 0xFF;  // hard-disk check value
  }
  return block;
}

bool fail(int fd, std::string& error, std::string message) {
  if (fd >= 0) close(fd);
  error = std::move(message);
  return false;
}

}  // namespace

bool install_kestor(const std::string& path, KestorInterface interface_kind, std::string& error) {
  uninstall_kestor();
  // Nothing is created or written before the file and its folder are
  // known to be the user's alone.
  std::string problem;
  if (!folder_safe_for(path, problem))
    return fail(-1, error, "the KESTOR memory " + path + " " + problem + "; it could be replaced");
  bool created = false;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    created = true;
  } else if (errno == EEXIST) {
    fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0 && errno == ELOOP)
    return fail(-1, error, "the KESTOR memory " + path + " is a symbolic link; name the file itself");
  if (fd < 0) return fail(-1, error, "cannot open the KESTOR memory " + path + ": " + std::strerror(errno));

  struct stat st {};
  if (fstat(fd, &st) != 0)
    return fail(fd, error, "cannot examine the KESTOR memory " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(fd, error, "the KESTOR memory " + path + " is not a regular file");
  // Keys in a file that someone else owns are that user's.
  if (st.st_uid != geteuid() && !owned_and_writable_only_by_user(st, problem))
    return fail(fd, error, "the KESTOR memory " + path + " " + problem + "; it is not used");
  if (created) {
    // The umask may only have taken bits away; make it exactly 0600.
    fchmod(fd, 0600);
  } else if ((st.st_mode & 077) != 0) {
    return fail(fd, error,
                "the KESTOR memory " + path + " holds keys but other users may access it (mode " +
                    mode_text(st.st_mode) + "); make it private with: chmod 600 " + path);
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return fail(fd, error,
                errno == EWOULDBLOCK ? "the KESTOR memory " + path + " is in use by another run"
                                     : "cannot lock the KESTOR memory " + path + ": " + std::strerror(errno));
  }
  if (created) {
    std::array<uint8_t, kestor_block_size> block = fresh_block();
    if (pwrite(fd, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size())) {
      int saved = errno;
      unlink(path.c_str());
      return fail(fd, error, "cannot write the KESTOR memory " + path + ": " + std::strerror(saved));
    }
  } else {
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kestor_block_size))
      return fail(fd, error,
                  "the KESTOR memory " + path + " is " + std::to_string(st.st_size) +
                      " bytes, shorter than the driver's " + std::to_string(kestor_block_size) +
                      "-byte block; remove it to start a fresh driver");
  }
  // The mapping is made through an open file of its own, not the locked
  // one: a mapping keeps its file open until the process's memory is torn
  // down, which the kernel may finish after the process has been reaped
  // (after a kill, the lock was seen held for a moment by no process).
  // The locked file is referenced by the descriptor alone, so the lock
  // ends with the process.
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  int map_fd = open(self, O_RDWR | O_CLOEXEC);
  if (map_fd < 0)
    return fail(fd, error, "cannot map the KESTOR memory " + path + ": " + std::strerror(errno));
  void* mapped = mmap(nullptr, kestor_block_size, PROT_READ | PROT_WRITE, MAP_SHARED, map_fd, 0);
  const int map_error = errno;
  close(map_fd);
  if (mapped == MAP_FAILED)
    return fail(fd, error, "cannot map the KESTOR memory " + path + ": " + std::strerror(map_error));
  lock_secret_memory(mapped, kestor_block_size);
  memory_fd = fd;
  memory = static_cast<uint8_t*>(mapped);
  answer_kind = interface_kind;
  hook_int13(kestor_answer);
  return true;
}

void uninstall_kestor() {
  hook_int13(nullptr);
  if (memory != nullptr) munmap(memory, kestor_block_size);
  if (memory_fd >= 0) close(memory_fd);  // also drops the lock
  memory = nullptr;
  memory_fd = -1;
  answer_kind = KestorInterface::current;
}

bool kestor_installed() { return memory != nullptr; }

bool sync_kestor() {
  if (memory == nullptr || msync(memory, kestor_block_size, MS_SYNC) == 0) return true;
  note_host_error("the resident driver's memory could not be made durable", errno);
  return false;
}

bool kestor_answer(DiskRegisters& regs) {
  if (memory == nullptr || regs.ah != 0x08 || regs.dl != 0xF0) return false;
  uint16_t ax = answer_kind == KestorInterface::current ? kestor_answer_current : kestor_answer_old;
  regs.ah = static_cast<uint8_t>(ax >> 8);
  regs.al = static_cast<uint8_t>(ax);
  if (answer_kind == KestorInterface::current) {
    regs.ch = static_cast<uint8_t>(kestor_block_segment >> 8);
    regs.cl = static_cast<uint8_t>(kestor_block_segment);
    regs.dh = static_cast<uint8_t>(kestor_block_offset >> 8);
    regs.dl = static_cast<uint8_t>(kestor_block_offset);
  }
  regs.carry = false;
  return true;
}

std::span<uint8_t> far_memory(uint16_t segment, uint16_t offset, size_t length) {
  if (memory == nullptr || segment != kestor_block_segment || offset < kestor_block_offset)
    return {};
  size_t start = offset - kestor_block_offset;
  if (length == 0 || start > kestor_block_size || length > kestor_block_size - start) return {};
  return {memory + start, length};
}
