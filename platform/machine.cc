// placeholder until the machine is built
#include "platform/machine.h"
int boot_machine(int, char**) { return 2; }
