lumbra_add_test(opcua_services_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/services_test.cc LIBS opcua_services)
