// Asio's OpenSSL layer is compiled once, here.
#include <boost/asio/ssl/impl/src.hpp>
