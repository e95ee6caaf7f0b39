#include "flow/run.h"

#include <cstdlib>

#include "base/secret_memory.h"
#include "base/wipe.h"
#include "flow/boot_check.h"
#include "flow/conversion_pass.h"
#include "flow/key_dialogue.h"
#include "flow/resume.h"
#include "flow/startup.h"
#include "platform/process.h"

namespace {

// The run's secrets (passphrases, keys, schedules, plaintext tracks) live
// here and in the track buffer, and nowhere else.
Session session;
// The pass's journal; large, and nothing in it is secret.
JournalRecord journal_record;

void free_buffer(TrackBuffer& buffer) {
  if (buffer.data == nullptr) return;
  secure_wipe(buffer.data, buffer.size);
  std::free(buffer.data);
}

void wipe_session() {
  free_buffer(session.track_buffer);
  free_buffer(session.ring);
  secure_wipe(session);
  session = Session{};
}

// Runs on every exit after start-up, also one that the platform makes (the
// input ended while a key was awaited).
void exit_handler() { wipe_session(); }

Step run_steps() {
  session.journal = &journal_record;
  Step step = start_up(session);
  if (step != Step::go_on) return step;
  dos_register_exit_handler(exit_handler);
  for (Step (*next)(Session&) : {choose_drive, check_boot_sector, check_writable, check_unfinished, acquire_keys,
                                 convert_disk}) {
    step = next(session);
    if (step != Step::go_on) return step;
  }
  return Step::go_on;
}

}  // namespace

int run_program() {
  disable_core_dumps();
  lock_secret_memory(&session, sizeof session);
  int status = exit_status(run_steps());
  wipe_session();
  return status;
}
