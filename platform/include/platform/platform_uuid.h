// The computer's platform UUID, as the firmware reports it: the DMI product
// UUID, else the systemd machine id laid out as a UUID. Both are read under
// the system root (TERVOX_SYSROOT).
#pragma once

#include <string>

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in upper case, without a line end;
// empty when neither source can be read or holds a UUID.
std::string platform_uuid();
