# Namespace 0: the standard's nodes, from the table generated into
# ns0_nodes.inc by tools/opcua_ns0/generate.js.
add_library(opcua_ns0 STATIC namespace0.cc)
target_link_libraries(opcua_ns0 PUBLIC opcua_codec)
