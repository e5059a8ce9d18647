# The seam check: above the seam (base/outside.h) no object calls libusb, the
# serial port's operations or a sleep itself; each goes through the table of
# operations. Run by the build on each layer's archive (src/CMakeLists.txt):
#
#   cmake -DNM=... -DARCHIVE=lib.a -DSTAMP=file [-DALLOWED=a.o;b.o] -P seam_check.cmake
#
# ALLOWED names the members that are the seam itself. A call found fails the
# build with the object and the symbol it calls.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} -u -A ${ARCHIVE} OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "seam check: ${NM} could not list ${ARCHIVE}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
# libusb 0.1's calls (usb_handle is the library's own).
set(libusb_calls "init|find_busses|find_devices|get_busses|device|open|close|set_configuration|claim_interface")
string(APPEND libusb_calls "|release_interface|set_altinterface|reset|resetep|clear_halt|bulk_write|bulk_read")
string(APPEND libusb_calls "|interrupt_write|interrupt_read|control_msg|strerror|get_string|get_string_simple")
string(APPEND libusb_calls "|get_descriptor|get_descriptor_by_endpoint|detach_kernel_driver_np|get_driver_np")
set(found "")
foreach(line IN LISTS lines)
  # archive:member:   U symbol
  if(NOT line MATCHES "^[^:]*:([^:]+):[ \t]*U[ \t]+(.+)$")
    continue()
  endif()
  set(member "${CMAKE_MATCH_1}")
  set(symbol "${CMAKE_MATCH_2}")
  string(REGEX REPLACE "\\.(cpp|c)\\.(o|obj)$" "" source "${member}")
  if("${member}" IN_LIST ALLOWED)
    continue()
  endif()
  set(what "")
  # libusb 0.1, plain or as an import; i686 names carry a leading _.
  if(symbol MATCHES "^_*(imp_+)?_*usb_(${libusb_calls})(@[0-9]+)?$")
    set(what "a libusb call")
  # Sleep (Win32's, or the POSIX layer's C++ one) and the other sleeps.
  elseif(symbol MATCHES "^_*(imp_+)?_*(Sleep|SleepEx|nanosleep|clock_nanosleep|usleep|sleep)(@[0-9]+)?$"
         OR symbol MATCHES "^_*_Z5Sleep" OR symbol MATCHES "this_thread11__sleep_for")
    set(what "a pause")
  # The driver's locks (base/locks.h enters them through the seam).
  elseif(symbol MATCHES "^_*(imp_+)?_*(Enter|Leave|TryEnter)CriticalSection(@[0-9]+)?$"
         OR symbol MATCHES "^_*_Z[0-9]+(Enter|Leave|TryEnter)CriticalSection")
    set(what "a lock taken or left past the seam")
  # serial::Serial's operations (its constructor and destructor are no call
  # to the port).
  elseif(symbol MATCHES "^_*_ZNK?6serial6Serial[0-9]")
    set(what "a serial port operation")
  endif()
  if(what)
    string(APPEND found "\n  ${source} makes ${what} itself: ${symbol}")
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "Calls past the seam in ${ARCHIVE}:${found}\n"
          "Everything the library does to the world outside goes through base/outside.h (outside().usb_..., "
          "outside().serial_..., outside().pause).")
endif()
file(TOUCH ${STAMP})
