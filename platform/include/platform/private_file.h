// Installation settings that hold secrets (keys, application secrets): read
// only from a regular file that is not a link, owned by root or the running
// user, that group and others can neither read nor write. Anything else is
// no secret and is refused.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Up to `cap` bytes of the file at `path` into `out`: the count read, or -1
// when the file is missing, refused or unreadable.
ssize_t read_private_file(const std::string& path, unsigned char* out, size_t cap);
