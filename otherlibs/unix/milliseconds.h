// Durations in seconds as Win32 waits in milliseconds.
#pragma once

#include <winsock2.h>  // before windows.h, as Winsock wants
#include <windows.h>

// Truncated to whole milliseconds and kept finite (at most 0xFFFFFFFE); a negative duration
// gives `negative`.
inline DWORD vorn_unix_milliseconds(double seconds, DWORD negative) {
  if (seconds < 0) return negative;
  double ms = seconds * 1e3;
  return ms >= 4294967295.0 ? 0xFFFFFFFE : (DWORD)ms;
}
