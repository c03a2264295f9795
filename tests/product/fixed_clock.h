// A fixed clock for the time text: 20:05:09 UTC on 3 April 2024.
#pragma once

#include <ctime>

namespace product_test {

inline time_t april_3_at_20_05_09() {
    struct tm t = {};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 3;
    t.tm_mday = 3;
    t.tm_hour = 20;
    t.tm_min = 5;
    t.tm_sec = 9;
    return timegm(&t);
}

}  // namespace product_test
