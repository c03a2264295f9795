// Asio's own functions, its SSL layer's included, compiled once here rather
// than inline in every unit that includes Asio.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
