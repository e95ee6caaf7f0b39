#include "platform/machine.h"

int main(int argc, char** argv) {
  int status = boot_machine(argc, argv);
  return status < 0 ? 0 : status;
}
