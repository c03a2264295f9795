// libquil's TLS channel over the gateway connection's TLS interface.
#pragma once

#include "platform/quil.h"

// The table given to libquil before its set-up; it lives for the process.
const quil_transport* quil_tls_transport();
