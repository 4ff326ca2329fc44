#pragma once

// Winsock must come before <windows.h>, which would otherwise pull in the old winsock.h.
#include <winsock2.h>
// (kept apart so that include sorting leaves the order alone)
#include <windows.h>
