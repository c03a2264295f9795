// The one masking helper: passwords, PINs, cookies, SPA-Session values, tokens
// and validation codes never reach a log; only their length does.
#pragma once

#include <cstddef>
#include <string_view>

struct masked_text {
    char text[40];
};

// "<hidden, N bytes>" for a secret of N bytes; "<none>" for a null one.
masked_text mask_secret(const char* secret);
masked_text mask_secret(std::string_view secret);
masked_text mask_secret_len(size_t len);
