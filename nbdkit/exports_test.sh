#!/bin/sh
# The filter exports nbdkit's entry, filter_init, and nothing else.
set -eu
exported=$(nm -D --defined-only "$1" | awk '{ print $3 }')
if [ "$exported" != filter_init ]; then
  echo "the filter exports more than filter_init:" >&2
  echo "$exported" | head -20 >&2
  exit 1
fi
