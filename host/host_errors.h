// Errors of the host that no retry or single-sector fallback can mend,
// whichever door meets them: the image could not grow (ENOSPC, EDQUOT,
// EFBIG), its file system is read-only (EROFS), the device went away
// (ENXIO, ENODEV, ENOMEDIUM, ESHUTDOWN). A pass stops at the first and says
// it in these words; any other failed sector is a bad sector.
#pragma once

bool device_gone(int error);
bool host_side_error(int error);
// "the device went away", "the image could not be written", "the device
// could not be written" or "the image file could not grow".
const char* host_error_words(int error, bool block_device);
