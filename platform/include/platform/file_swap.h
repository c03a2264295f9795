// A file that appears whole or not at all: written under a temporary name
// beside its path and renamed over it once complete. A failed or abandoned
// write leaves the old file (or none) in place, never a part.
#pragma once

#include <sys/types.h>

#include <string>

class file_swap {
  public:
    file_swap() = default;
    ~file_swap();
    file_swap(const file_swap&) = delete;
    file_swap& operator=(const file_swap&) = delete;

    // Makes the empty temporary file beside `path` with `mode`: false when it
    // cannot be made.
    bool create(const std::string& path, mode_t mode);
    // The temporary file's name, for writers that open it themselves.
    const std::string& temp_path() const { return temp_; }
    // Renames it over the path: false (and the temporary file removed) when
    // that fails.
    bool commit();

  private:
    std::string path_;
    std::string temp_;
};

// Replaces `path` whole with `content` (a link there is replaced, never
// followed): false when it could not be written.
bool replace_file_whole(const std::string& path, const std::string& content, mode_t mode);
