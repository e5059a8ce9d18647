// libusb 0.1 for the board link. Linux links Debian's libusb; on Windows the
// same usb_* calls reach libusb-win32's libusb0.dll, loaded at run time so
// that kivio.dll loads (and says what is missing) where it is not installed.
#pragma once

#ifdef _WIN32
#  include "platform/win/libusb_abi.h"
#else
#  include <usb.h>
#endif

// Makes the usb_* calls reach libusb. Returns 0, or on Windows the system's
// error code when libusb0.dll could not be loaded or lacks a function; until
// it succeeds every usb_* call fails harmlessly.
unsigned long bind_usb_library();

inline constexpr const char *usb_library_file = "libusb0.dll";

#ifndef _WIN32
inline unsigned long bind_usb_library() { return 0; }
#endif
