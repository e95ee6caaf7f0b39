# Fails when a pure room or a door beside the dialogue links, directly or
# through another library, a piece of the emulated PC: the platform (its
# console and BIOS), the BIOS route, the console's key entry, the resident
# driver or the dialogue. The cipher stands on the ground alone.
# cmake -DGRAPH=<build>/link_graph.txt -P link_graph_test.cmake
cmake_minimum_required(VERSION 3.20)
file(STRINGS ${GRAPH} lines)
foreach(line ${lines})
  string(FIND "${line}" "=" at)
  string(SUBSTRING "${line}" 0 ${at} target)
  math(EXPR from "${at} + 1")
  string(SUBSTRING "${line}" ${from} -1 links)
  set(links_of_${target} "${links}")
  list(APPEND targets ${target})
endforeach()
if(NOT "drellic_view" IN_LIST targets OR NOT "drellic_platform" IN_LIST targets)
  message(FATAL_ERROR "${GRAPH} does not hold the libraries' links")
endif()

# Every library `target` links, directly or not.
function(closure target out)
  set(seen "")
  set(queue ${links_of_${target}})
  while(queue)
    list(POP_FRONT queue next)
    if(next IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${next})
    list(APPEND queue ${links_of_${next}})
  endwhile()
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

set(emulated_pc drellic_platform drellic_disk_bios drellic_keys_console drellic_resident drellic_flow)
set(failed FALSE)
foreach(pure drellic_base drellic_disk drellic_cipher drellic_keys drellic_journal drellic_host
             drellic_workers drellic_pass drellic_nbd drellic_view drellic_media drellic-img
             nbdkit-drellic-filter)
  if(NOT pure IN_LIST targets)
    continue()  # the filter is built only where nbdkit's headers are
  endif()
  closure(${pure} links)
  foreach(piece ${emulated_pc})
    if(piece IN_LIST links)
      message(SEND_ERROR "${pure} links ${piece} (it links: ${links})")
      set(failed TRUE)
    endif()
  endforeach()
endforeach()
closure(drellic_cipher cipher_links)
if(NOT cipher_links STREQUAL "drellic_base")
  message(SEND_ERROR "the cipher links more than the ground: ${cipher_links}")
endif()
