// What a pass does with the sectors other runs left: a resumed run retries
// those its stopped run left as they were (unread, unwritten or torn),
// and a new pass carries those an earlier pass left, which the user chose
// not to retry, so that it never writes them.
#pragma once

#include "pass/pipeline.h"

// Tries again the sectors the stopped run left; those it now converts (or
// finds converted) leave the list.
PassEnd retry_left(Pass& pass);
