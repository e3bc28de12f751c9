// Result translation of the serial-slave helpers. Internal to libqkapi; a
// header so that tests check the table directly.
#ifndef QKAPI_QK_ASYCOM_CODES_H
#define QKAPI_QK_ASYCOM_CODES_H

namespace qk {

// The code asycom_open_slave returns for a failed qk_dev_open.
constexpr int asycomOpenError(int code) {
  switch (code) {
    case -19:
    case -11:
      return -7;
    case -18:
    case -12:
    case -9:
      return -5;
    case -17:
    case -16:
      return -1;
    case -14:
      return -4;
    case -10:
      return -9;
    case -6:
      return -6;
    case -5:
      return -15;
    case -3:
      return -2;
    case -2:
      return -12;
    default:
      return code;
  }
}

// The code asycom_write_slave returns for qk_dev_write's `code`, given whether
// the device is alive.
constexpr int asycomWriteResult(int code, bool alive) {
  switch (code) {
    case 0:
      return 0;
    case -16:
      return -1;
    case -6:
      return -6;
    case -4:
      return -4;
    default:
      return alive ? code : -5;
  }
}

// The code asycom_read_slave returns for qk_dev_read's `code`.
constexpr int asycomReadResult(int code, bool alive) {
  switch (code) {
    case 0:
      return 0;
    case -4:
      return alive ? -4 : -5;
    default:
      return -1;
  }
}

}  // namespace qk

#endif  // QKAPI_QK_ASYCOM_CODES_H
