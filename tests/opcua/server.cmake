lumbra_add_test(opcua_server_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/server_test.cc LIBS opcua_server LABELS threaded)
