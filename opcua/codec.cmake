# The built-in types, the UA Binary codec and the status codes: what every
# other part of the stack builds on.
add_library(opcua_codec STATIC types.cc codec.cc status_codes.cc)
target_include_directories(opcua_codec PUBLIC ${PROJECT_SOURCE_DIR})
