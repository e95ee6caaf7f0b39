// placeholder until the BIOS service is built
#include "platform/bios.h"
void sync_drives() {}
