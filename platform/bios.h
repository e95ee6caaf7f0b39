// The BIOS disk service of the emulated PC (interrupt 13h) and the hook by
// which a resident driver (KESTOR, platform/kestor.h) sits on it.
//
// Requests travel in the register form of the service. Two routes reach it:
//   - int13(): the interrupt. When a resident driver has hooked it the
//     request passes through the driver first (which answers its install
//     check and hands everything else on to the BIOS service).
//   - far_call_int13(): a direct call of the routine at a far address, as an
//     interrupt would enter it. The one routine there is the BIOS service,
//     at bios_service_entry; any other address fails with status 0x01.
//
// The BIOS service offers functions 02h (read sectors), 03h (write sectors)
// and 08h (drive parameters); any other function fails with 0x01.
//
// 02h/03h: AL sectors from CH/CL/DH on drive DL, to or from ES:BX. The
// whole request is checked before any transfer (count 1 or more and a
// buffer of count * 512 bytes, else 0x01; sector + count - 1 within the
// track, head and cylinder within the geometry and every byte inside the
// medium, else 0x04), so a failed request moves nothing and never grows an
// image file. On success AL keeps the count, else AL = 0.
//
// 08h: for an attached drive, status 0 with CH = low 8 bits of the last
// cylinder (at most 1023), CL = sectors per track | bits 8-9 of the last
// cylinder in bits 6-7, DH = last head, DL = number of attached drives of
// the same kind (floppies or hard disks), AL = 0, BX = 0. For a drive that
// is not attached: status 0x01, CX = 0, DH = 0, DL as before.
//
// The carry flag is set exactly when the status is not 0. Status bytes:
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "disk/bios_status.h"
#include "disk/geometry.h"
#include "host/crash_point.h"

// FaultRule::function of a sync of the drives.
inline constexpr int fault_sync = 0x100;

// Sector size of every drive of the emulated PC.
inline constexpr uint16_t bios_sector_size = 512;

// Far address of the BIOS disk service routine (segment F000h).
inline constexpr uint16_t bios_service_segment = 0xF000;
inline constexpr uint16_t bios_service_offset = 0xEC59;

// The register form of one request. `ah` carries the function in and the
// status out; `es_bx` is the transfer buffer, whose size the service checks.
struct DiskRegisters {
  uint8_t ah = 0;
  uint8_t al = 0;
  uint8_t ch = 0;
  uint8_t cl = 0;
  uint8_t dh = 0;
  uint8_t dl = 0;
  uint16_t bx = 0;  // besides es_bx: the install check answers in AX, CX, DX
  std::span<uint8_t> es_bx;
  bool carry = false;
  // AX as a word, for answers that fill both halves.
  uint16_t ax() const { return static_cast<uint16_t>(ah << 8 | al); }
  uint16_t cx() const { return static_cast<uint16_t>(ch << 8 | cl); }
  uint16_t dx() const { return static_cast<uint16_t>(dh << 8 | dl); }
};

// Issues interrupt 13h.
void int13(DiskRegisters& regs);

// A resident driver on interrupt 13h, as a DOS driver hooks the vector: it
// sees every request int13() is given first and returns true when it
// answered the request itself; any other goes on to the BIOS service. One
// hook at a time; null takes it off. The service knows no driver.
using Int13Hook = bool (*)(DiskRegisters& regs);
void hook_int13(Int13Hook hook);

// Enters the routine at segment:offset as interrupt 13h would enter it.
void far_call_int13(uint16_t segment, uint16_t offset, DiskRegisters& regs);

// Memory of the emulated PC at segment:offset, `length` bytes, or an empty
// span when that memory does not exist. The resident driver's block is the
// only memory a program reaches this way.
std::span<uint8_t> far_memory(uint16_t segment, uint16_t offset, size_t length);

// ---- the machine's drives ----

// Attaches an image file or block device as BIOS drive `drive` (0x00, 0x01,
// 0x80, 0x81). A zero geometry is worked out from the medium: floppies from
// their size (standard formats), hard disks from the partition table's CHS
// fields, else 16 heads and 63 sectors. Returns false with `error` set when
// the file cannot be opened or its geometry cannot be told. The drive holds
// the disk's lock (host/disk_lock.h) while attached, a reader's when
// read-only; a disk that another program holds is refused with `in_use`
// set, and `error` is then the one line of the refusal.
bool attach_drive(uint8_t drive, const std::string& path, bool read_only,
                  DriveGeometry geometry, std::string& error, bool* in_use = nullptr);
// Detaches every drive (tests).
void detach_all_drives();
// Geometry of an attached drive; zero when none is attached.
DriveGeometry drive_geometry(uint8_t drive);
// True when the geometry of an attached hard disk is a guess from its
// partition table that the table's own entries do not bear out (their CHS
// fields name other sectors than their LBA fields under it).
bool drive_geometry_doubtful(uint8_t drive);
// The image file or device of an attached drive, as an absolute path with
// links resolved (empty when none is attached): it names the disk in the
// journal of a pass.
std::string drive_image_name(uint8_t drive);
// True when the drive is attached and its medium can only be read.
bool drive_read_only(uint8_t drive);
// How many writes the drive is best given at once: an NBD export's wait a
// round trip each (nbd_writes_in_flight); 1 for anything else.
uint32_t drive_writes_at_once(uint8_t drive);
// How many whole tracks in a row write_tracks is best given at once: an
// export's, up to nbd_write_bytes; 1 for anything else, and while the
// tests' fault rules (which match BIOS requests) are set.
uint32_t drive_tracks_a_write(uint8_t drive);
// Writes `count` sectors from sector 1 of track (cylinder, head) on over
// the next tracks of the drive in one request of the host, which no BIOS
// request can (the pass's writes over an export): the checks, the crash
// rule and the host error record of a BIOS write, without its fault rules
// or trace. The BIOS status, 0 once written.
uint8_t write_tracks(uint8_t drive, unsigned cylinder, unsigned head, uint32_t count,
                     const uint8_t* data);
// Makes every write to the attached drives durable (fsync). False when a
// sync failed: the writes since the last sync may be lost, which is
// recorded as a host error.
[[nodiscard]] bool sync_drives();

// ---- host errors ----
// An error of the host that is no fault of the medium: the image could not
// grow (ENOSPC, EDQUOT, EFBIG), its file system is read-only (EROFS), the
// device went away (ENXIO, ENODEV, ENOMEDIUM, ESHUTDOWN), or a sync
// failed. The request fails (0x20, or 0x03 for EROFS) and the first such
// error is kept until cleared, so that the caller stops instead of trying
// sector by sector.
bool host_error_pending();
// "the image file could not grow: No space left on device", or empty.
std::string host_error_text();
void clear_host_error();
// Records a host error from elsewhere on the machine (the driver's memory).
void note_host_error(const char* what, int error);

// ---- fault injection and tracing, for tests ----

// A request that matches every given field fails with `status` without
// touching the medium, `times` times (negative: always). -1 in a field
// matches any value.
struct FaultRule {
  int function = -1;  // 0x02 or 0x03
  int drive = -1;
  int cylinder = -1;
  int head = -1;
  int sector = -1;
  int count = -1;
  uint8_t status = bios_status_media_error;
  int times = -1;
  int host_errno = 0;  // set: the request fails as the host would with this error
};
void add_fault(const FaultRule& rule);
void clear_faults();
// Faults are looked at before anything else of a read or write request
// (including whether the drive exists); the first rule that matches and has
// times left gives the status. Function 08h is never faulted.
// Parses "write,drive=0,cyl=3,head=1,sector=1,count=18,status=03,times=3"
// (function first: read, write, sync (a sync of the drives) or any; then
// any of the fields, errno=ENOSPC|EDQUOT|EFBIG|EROFS|ENXIO|EIO among them;
// numbers
// decimal or 0x-hex, status in hex with or without 0x, 01 to FF; times 1 or
// more, or -1 for always). Returns false on a malformed rule.
bool parse_fault(const std::string& text, FaultRule& rule);

// ---- crash simulation, for tests ----
// The drives' side of a crash rule (host/crash_point.h): the drives' writes
// are counted from 1 (a write: one request that reaches the medium; a sync:
// one sync_drives()). A rule for the journal's file is handed to the state
// files.
void set_crash(const CrashRule& rule);

// One request as the BIOS service or the driver saw it.
enum class Route : uint8_t { interrupt_bios, interrupt_kestor, direct };
struct RequestRecord {
  Route route;
  uint8_t function, drive, head, ch, cl, count, status;
};
// Every request that reaches int13() or far_call_int13() is recorded once,
// with the route it took and its final status (install checks included).
// Starts recording every request (in process). Recording stops with
// stop_trace(), which returns the records and also ends a file trace.
void start_trace();
std::vector<RequestRecord> stop_trace();
// Appends one line per request to the file at `path` (the real binary's
// --trace option), written at once, in the form
//   route=direct function=02 drive=00 head=1 cyl=256 sector=1 count=18 ch=00 cl=41 status=00
// route is int13, int13-kestor or direct; function, drive, ch, cl and status
// are two hex digits; head, cyl, sector and count are decimal (cyl and
// sector as decoded from CH and CL).
bool trace_to_file(const std::string& path, std::string& error);
