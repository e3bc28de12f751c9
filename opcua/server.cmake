# The server: transport, secure channel, sessions and the services.
add_library(opcua_server STATIC tcp_server.cc secure_channel.cc user_file.cc server.cc services_discovery.cc
                                services_session.cc services_attribute.cc services_view.cc services_subscription.cc)
target_link_libraries(opcua_server PUBLIC opcua_services opcua_ns0 crypt)
