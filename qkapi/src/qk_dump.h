// The readable report of device records (qk_dev_gstat types 0, -133, -134,
// -135). Internal to libqkapi.
#ifndef QKAPI_QK_DUMP_H
#define QKAPI_QK_DUMP_H

#include <string>

#include "qkapi/qk_link_area.h"

namespace qk {

// Appends the dump lines of one device record to `out`, each line followed by
// a NUL. `rec` is read once into a snapshot; `area` gives the port name and the
// driver state. `app` is the application index the report is made for.
void appendDeviceDump(const qk_link_area* area, int port, int dev, int app, const qk_device* rec,
                      std::string* out);

// Appends one NUL-terminated line.
void appendLine(std::string* out, const char* text);

// Copies `lines` (NUL-terminated lines) into `dest` followed by the empty line
// that ends a report, never writing more than `capacity` bytes; a report that
// would not fit is cut at a line boundary.
void writeReport(const std::string& lines, char* dest, size_t capacity);

}  // namespace qk

#endif  // QKAPI_QK_DUMP_H
