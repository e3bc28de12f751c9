lumbra_add_test(opcua_codec_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codec_test.cc LIBS opcua_codec)
