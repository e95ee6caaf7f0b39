/*
 * Parses crash rules and carries them out in two places: the process-wide journal rule, consulted
 * through journal_crash_before_write and journal_crash_before_sync, and a wrapped medium that
 * holds its own copy of a rule. Both count only the operations their rule is aimed at and act when
 * the count equals its number, either returning an errno or ending in crash_process.
 * set_journal_crash must come before the journal writes that are to be counted.
 */
#include "host/crash_point.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/file_io.h"
#include "base/number.h"

namespace {

// The journal's rule and its counters: a test switch of the process, set
// once before a pass, consulted by whichever thread writes the journal.
std::mutex journal_lock;
CrashRule journal_rule;
long journal_writes = 0, journal_syncs = 0;
std::atomic<void (*)()> crash_hook{nullptr};

// Sets out only on success. The largest max passed here, 1000000000, fits a 32-bit long.
bool number_in(const std::string& text, uint64_t min, uint64_t max, long& out) {
  uint64_t n = 0;
  if (!parse_number_text(text, max, n) || n < min) return false;
  out = static_cast<long>(n);
  return true;
}

}  // namespace

// Fills a local rule, so a refusal leaves the caller's untouched. "torn,write=3,sectors=2" splits
// into three items and gives at = 3 and sectors = 2. A later target overrides an earlier one:
// "kill,write=3,sync=2" stops at the second sync.
bool parse_crash(const std::string& text, CrashRule& rule) {
  CrashRule parsed;
  std::vector<std::string> items;
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  const std::string& kind = items[0];
  if (kind == "kill") parsed.kind = CrashRule::Kind::kill;
  else if (kind == "power") parsed.kind = CrashRule::Kind::power;
  else if (kind == "torn") parsed.kind = CrashRule::Kind::torn;
  else if (kind == "error") parsed.kind = CrashRule::Kind::error;
  else return false;
  for (size_t i = 1; i < items.size(); ++i) {
    size_t equals = items[i].find('=');
    if (equals == std::string::npos) return false;
    std::string name = items[i].substr(0, equals);
    std::string value = items[i].substr(equals + 1);
    long number = 0;
    if (name == "write" || name == "sync" || name == "journal-write" || name == "journal-sync") {
      if (!number_in(value, 1, 100000000, number)) return false;
      parsed.on_sync = name.ends_with("sync");
      parsed.journal = name.starts_with("journal-");
      parsed.at = number;
    } else if (name == "keep") {
      if (value != "none" && value != "random") return false;
      parsed.keep_random = value == "random";
    } else if (name == "seed") {
      if (!number_in(value, 0, 1000000000, number)) return false;
      parsed.seed = static_cast<unsigned>(number);
    } else if (name == "sectors") {
      if (!number_in(value, 0, 255, number)) return false;
      parsed.sectors = static_cast<int>(number);
    } else if (name == "errno") {
      if (value == "EIO") parsed.host_errno = EIO;
      else if (value == "ENOSPC") parsed.host_errno = ENOSPC;
      else return false;
    } else {
      return false;
    }
  }
  // at is still 0 when no target was named. An error rule needs an errno, since returning 0 would
  // mean go on.
  if (parsed.at == 0 || (parsed.kind == CrashRule::Kind::torn && parsed.on_sync) ||
      (parsed.kind == CrashRule::Kind::error && parsed.host_errno == 0) ||
      (parsed.kind == CrashRule::Kind::power && parsed.journal))
    return false;
  rule = parsed;
  return true;
}

void set_crash_hook(void (*before_crash)()) { crash_hook.store(before_crash); }

void crash_process() {
  // The hook runs before the flush, so what it prints to stdout goes out too; SIGKILL itself
  // flushes nothing.
  if (auto hook = crash_hook.load()) hook();
  std::fflush(stdout);
  raise(SIGKILL);
  _exit(137);
}

void set_journal_crash(const CrashRule& rule) {
  std::lock_guard<std::mutex> hold(journal_lock);
  // A disk rule is stored as an empty one of kind none, which lets every journal write and sync
  // through.
  journal_rule = rule.journal ? rule : CrashRule{};
  journal_writes = journal_syncs = 0;
}

int journal_crash_before_write(int fd, const uint8_t* data, size_t length, uint64_t offset) {
  std::lock_guard<std::mutex> hold(journal_lock);
  // The increment comes last, so writes count only under a journal write rule. The match is by
  // equality: after an injected error the later writes go through.
  if (journal_rule.kind == CrashRule::Kind::none || journal_rule.on_sync ||
      ++journal_writes != journal_rule.at)
    return 0;
  if (journal_rule.kind == CrashRule::Kind::error) return journal_rule.host_errno;
  if (journal_rule.kind == CrashRule::Kind::torn) {
    int error = 0;
    // With sectors = 3, a write of 4096 bytes is cut to 1536; one shorter than the cut goes out
    // whole.
    write_fully(fd, data, std::min<size_t>(length, size_t(journal_rule.sectors) * 512), offset, error);
    fsync(fd);
  }
  // journal_lock is still held here, so the crash hook must not call the journal functions.
  crash_process();
}

int journal_crash_before_sync() {
  std::lock_guard<std::mutex> hold(journal_lock);
  if (journal_rule.kind == CrashRule::Kind::none || !journal_rule.on_sync ||
      ++journal_syncs != journal_rule.at)
    return 0;
  if (journal_rule.kind == CrashRule::Kind::error) return journal_rule.host_errno;
  crash_process();
}

namespace {

int crash_read(void* context, uint64_t first, uint32_t count, uint8_t* buffer) {
  auto& c = *static_cast<CrashMedium*>(context);
  return c.inner.read(c.inner.context, first, count, buffer);
}

int crash_write(void* context, uint64_t first, uint32_t count, const uint8_t* buffer) {
  auto& c = *static_cast<CrashMedium*>(context);
  const CrashRule& r = c.rule;
  // The atomic increment gives each write its own number, so just one of several concurrent
  // writers meets the rule.
  if (r.kind != CrashRule::Kind::none && !r.journal && !r.on_sync && ++c.writes == r.at) {
    if (r.kind == CrashRule::Kind::error) return r.host_errno;
    if (r.kind == CrashRule::Kind::torn) {
      const uint32_t part = std::min<uint32_t>(count, static_cast<uint32_t>(r.sectors));
      if (part > 0) c.inner.write(c.inner.context, first, part, buffer);
      medium_sync(c.inner);
    }
    crash_process();
  }
  return c.inner.write(c.inner.context, first, count, buffer);
}

int crash_sync(void* context) {
  auto& c = *static_cast<CrashMedium*>(context);
  const CrashRule& r = c.rule;
  if (r.kind != CrashRule::Kind::none && !r.journal && r.on_sync && ++c.syncs == r.at) {
    if (r.kind == CrashRule::Kind::error) return r.host_errno;
    crash_process();
  }
  return medium_sync(c.inner);
}

}  // namespace

void crash_medium_wrap(CrashMedium& crash, const Medium& inner, const CrashRule& rule) {
  crash.inner = inner;
  crash.rule = rule;
  crash.medium = inner;
  crash.medium.read = crash_read;
  crash.medium.write = inner.write == nullptr ? nullptr : crash_write;
  crash.medium.sync = crash_sync;
  // As the callbacks' context, crash must outlive the use of medium and not move.
  crash.medium.context = &crash;
}
