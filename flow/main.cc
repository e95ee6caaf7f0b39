/*
 * Runs the program unless boot_machine returns a status of zero or more.
 */
#include "flow/run.h"
#include "platform/machine.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  int status = boot_machine(argc, argv);
  if (status >= 0) return status;
  dos_exit(run_program());
}
