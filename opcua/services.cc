// The one compiled copy of each structure's encode() and decode()
// (declared extern in services.h).
#include "opcua/services.h"

namespace opcua {

#define LUMBRA_OPCUA_DEFINE_CODEC(T)                \
  template void encode<T>(Encoder&, const T&); \
  template void decode<T>(Decoder&, T&);
LUMBRA_OPCUA_SERVICE_STRUCTURES(LUMBRA_OPCUA_DEFINE_CODEC)
#undef LUMBRA_OPCUA_DEFINE_CODEC

}  // namespace opcua
