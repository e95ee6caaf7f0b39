// placeholder until the resident driver is built
#include "platform/kestor.h"
void sync_kestor() {}
