# The link graph as the build has it, for the test that the pure rooms and
# the doors beside the dialogue never reach the emulated PC: each library's
# (and the filter's and drellic-img's) direct links, one line each, written at generate time.
get_property(drellic_libraries GLOBAL PROPERTY drellic_libraries)
set(graph "")
foreach(name ${drellic_libraries})
  string(APPEND graph "drellic_${name}=$<TARGET_PROPERTY:drellic_${name},LINK_LIBRARIES>\n")
endforeach()
string(APPEND graph "drellic-img=$<TARGET_PROPERTY:drellic-img,LINK_LIBRARIES>\n")
if(TARGET nbdkit-drellic-filter)
  string(APPEND graph "nbdkit-drellic-filter=$<TARGET_PROPERTY:nbdkit-drellic-filter,LINK_LIBRARIES>\n")
endif()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/link_graph.txt CONTENT "${graph}")
add_test(NAME link_graph
         COMMAND ${CMAKE_COMMAND} -DGRAPH=${CMAKE_BINARY_DIR}/link_graph.txt
                 -P ${CMAKE_SOURCE_DIR}/cmake/link_graph_test.cmake)
