# Namespace 0 and the test address space (tests/support/opcua_test_space.h).
lumbra_add_test(opcua_namespace0_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/namespace0_test.cc LIBS opcua_ns0
                LABELS threaded)
