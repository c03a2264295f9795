// Replacing a file whole is a platform facility.
#pragma once

#include "platform/file_swap.h"
