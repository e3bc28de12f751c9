# The service structures and their table-driven UA Binary codec.
add_library(opcua_services STATIC services.cc)
target_link_libraries(opcua_services PUBLIC opcua_codec)
