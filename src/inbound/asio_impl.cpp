// Asio and Beast are compiled once, here; every other file includes only their headers.
#include <boost/asio/impl/src.hpp>
// With sanitizers, g++ 12 sees Beast's `return boost::none` in basic_parser as a read of
// uninitialised storage (a false positive that -Werror turns into a failed build).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/src.hpp>
#pragma GCC diagnostic pop
