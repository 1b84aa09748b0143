// The one translation unit that compiles Boost.Asio, its TLS layer and Beast. Everything else that
// includes their headers only sees declarations (see quorvel_asio in infrastructure/CMakeLists.txt), which
// keeps each of those units from rebuilding the whole library.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
