// Beast's own functions, compiled once here rather than inline in every unit
// that includes Beast. Asio's are in asio_impl.cpp: in one unit the two took
// a minute in the sanitizer build.
// GCC 12 warns of a boost::optional in Beast's parser that is read only when
// it is set.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/src.hpp>
