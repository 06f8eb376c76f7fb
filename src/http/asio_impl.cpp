// Asio and Beast are compiled once, here; every other file includes only their headers.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
