/*
 * Sorts errno values by fixed lists; the host-side list contains the device-gone one.
 */
#include "host/host_errors.h"

#include <cerrno>

bool device_gone(int error) {
  return error == ENXIO || error == ENODEV || error == ENOMEDIUM || error == ESHUTDOWN;
}

bool host_side_error(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS ||
         device_gone(error);
}

// The narrower causes are asked first; ENOSPC matches neither, so block_device picks its words.
const char* host_error_words(int error, bool block_device) {
  if (device_gone(error)) return "the device went away";
  if (error == EROFS) return "the image could not be written";
  return block_device ? "the device could not be written" : "the image file could not grow";
}
